#pragma once
// What each notification says. Text that comes from users, directories or administrators is
// HTML-escaped wherever it enters a mail body.
#include "service/notify/mime.hpp"
#include "utils/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::notify {

// Draws a QR code of `text` as a PNG data URI of `size` pixels.
using QrEncoder = std::function<Result<std::string>(std::string_view text, int size)>;

struct AppDownloadOption {
  std::string Name;
  std::string URL;
  std::string QRCode;  // data URI of a 180-pixel QR code of the URL; may be empty
  std::string Platform;
};

struct BindLinkAppConfig {
  bool IncludeInEmail = false;
  std::optional<AppDownloadOption> IOS;
  std::optional<AppDownloadOption> Android;
};

enum class Lang { zh_CN, en_US };

// "en-US" and "bilingual" as given; anything else is "zh-CN".
std::string NormalizeBindInviteLangMode(std::string_view mode);

// True for an absolute http or https address without white space or control characters.
bool IsWebURL(std::string_view url);

// A logo given as a base64 data URI becomes an inline attachment named "business-logo.<ext>"
// with content id "business-logo"; `image_src` then refers to it by "cid:". Any other logo text
// is used directly as the image address. A malformed data URI gives no logo at all.
struct PreparedLogo {
  std::string image_src;
  std::optional<Attachment> attachment;
};
PreparedLogo PrepareInlineLogoAttachment(std::string_view logo);

std::string RenderEmailBusinessCard(std::string_view card, std::string_view logo_src);
// Inserts the card just before "</body>", or appends it when there is none.
std::string AppendEmailBusinessCard(std::string_view html, std::string_view card,
                                    std::string_view logo_src);

std::string BuildAppDownloadSection(const BindLinkAppConfig* apps, Lang lang, const QrEncoder& qr);

struct BindSectionInput {
  std::string_view username;
  std::string_view link;
  std::string_view brand;
  bool has_ca_certificate = false;
  const BindLinkAppConfig* apps = nullptr;
};
std::string BuildBindLinkEmailSection(const BindSectionInput& in, Lang lang, const QrEncoder& qr);

struct RenderedMail {
  std::string subject;
  std::string html;
};
std::string BindLinkSubject(std::string_view mode, std::string_view brand);
RenderedMail RenderBindLinkEmail(const BindSectionInput& in, std::string_view lang_mode,
                                 std::string_view card, std::string_view logo_src,
                                 const QrEncoder& qr);

RenderedMail RenderVerifyCodeEmail(std::string_view username, std::string_view code,
                                   std::string_view card, std::string_view logo_src);

// The recovery mail of the administrator login (body only; the card is added on sending).
RenderedMail RenderRecoveryEmail(std::string_view username, std::string_view link);

std::string BindLinkSMSText(std::string_view brand, std::string_view username,
                            std::string_view link);
// {"username":..., "url":...} for template providers.
std::string BindLinkSMSTemplateParam(std::string_view username, std::string_view link);

inline constexpr std::string_view kTestSMSText = "【Korvane】这是一条测试短信，如收到请忽略。";
inline constexpr std::string_view kTestSMSCode = "888888";

}  // namespace korvane::service::notify
