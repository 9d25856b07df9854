/*
 * These tests cover the notification content builders. RenderBindLinkEmail builds the subject and
 * HTML from a BindSectionInput, a language mode and further optional inputs, using
 * BuildBindLinkEmailSection and BuildAppDownloadSection. The logo attachment, business card, SMS
 * texts and mobileconfig builders are checked on their own. All user text must reach the HTML
 * escaped. The Service test shows that sending over an email or SMS channel that is not set up
 * fails with a fixed message.
 */
#include "service/notify/content.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/mobileconfig.hpp"
#include "service/notify/service.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvane::service::notify {
namespace {

// Counts occurrences that may overlap, since each search restarts one character past the last
// match.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// "zh-CN", "fr-FR" and an empty mode all render Chinese, and only "en-US" here switches to
// English. The subject puts the brand in the bracket style of its language.
TEST(BindInvite, LanguageModesAndSubjects) {
  struct Case {
    std::string mode, subject, present, absent;
  } cases[] = {
      {"zh-CN", "【Acme】请完成 MFA 绑定", "MFA 多因素认证绑定", "MFA Enrollment"},
      {"fr-FR", "【Acme】请完成 MFA 绑定", "打开绑定页面", "Open Enrollment Page"},
      {"", "【Acme】请完成 MFA 绑定", "此链接有效期为 24 小时", "valid for 24 hours"},
      {"en-US", "[Acme] Complete your MFA enrollment", "Open Enrollment Page", "打开绑定页面"},
  };
  for (const auto& c : cases) {
    BindSectionInput in{"alice", "https://mfa.example.com/totp/bind?t=1", "Acme", false, nullptr};
    RenderedMail m = RenderBindLinkEmail(in, c.mode, "", "", {});
    EXPECT_EQ(m.subject, c.subject) << c.mode;
    EXPECT_NE(m.html.find(c.present), std::string::npos) << c.mode;
    EXPECT_EQ(m.html.find(c.absent), std::string::npos) << c.mode;
    // The frame is the same in every mode.
    EXPECT_NE(m.html.find("请通过下方安全链接完成绑定，首次使用时可一并下载安装认证客户端。"),
              std::string::npos);
    EXPECT_NE(m.html.find("This is a system-generated message from Acme."), std::string::npos);
  }
}

// The mode is trimmed before matching. A bilingual mail carries both sections, Chinese first, each
// under its own language tag, and the subject joins both with " / ". "Primary Action" occurs once
// in each section.
TEST(BindInvite, BilingualHasChineseFirstThenEnglish) {
  BindSectionInput in{"alice", "https://x.example/b", "Acme", false, nullptr};
  RenderedMail m = RenderBindLinkEmail(in, " bilingual ", "", "", {});
  EXPECT_EQ(m.subject, "【Acme】请完成 MFA 绑定 / Complete your MFA enrollment");
  size_t zh_tag = m.html.find(">中文<");
  size_t zh = m.html.find("MFA 多因素认证绑定");
  size_t en_tag = m.html.find(">English<");
  size_t en = m.html.find("MFA Enrollment");
  ASSERT_NE(en, std::string::npos);
  EXPECT_LT(zh_tag, zh);
  EXPECT_LT(zh, en_tag);
  EXPECT_LT(en_tag, en);
  EXPECT_EQ(Count(m.html, "Primary Action"), 2u);
}

// Escaping covers the username, brand, app names, URLs and the text passed third. "&" and '"' in
// URLs become &amp; and &#34;. An app URL that is not a web URL, such as javascript:, is left out
// entirely. Newlines in the third argument become <br> only after escaping.
TEST(BindInvite, UserTextIsEscapedEverywhere) {
  const std::string evil = "<script>alert(1)</script>";
  BindLinkAppConfig apps;
  apps.IncludeInEmail = true;
  apps.IOS = AppDownloadOption{evil, "https://apps.example/ios?a=1&b=2", "", "iPhone / iOS"};
  apps.Android = AppDownloadOption{"Droid", "javascript:alert(1)", "", "Android"};
  BindSectionInput in{evil, "https://x.example/b?u=1&v=\"2\"", evil, true, &apps};
  RenderedMail m = RenderBindLinkEmail(in, "bilingual", evil + "\nline2", "", {});
  EXPECT_EQ(m.html.find("<script>"), std::string::npos);
  EXPECT_NE(m.html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(m.html.find("javascript:"), std::string::npos) << "non-web app URL must be dropped";
  EXPECT_NE(m.html.find("https://apps.example/ios?a=1&amp;b=2"), std::string::npos);
  EXPECT_NE(m.html.find("v=&#34;2&#34;"), std::string::npos);
  EXPECT_NE(m.html.find("line2"), std::string::npos);
  EXPECT_NE(m.html.find("&lt;/script&gt;<br>line2"), std::string::npos);
}

// App URLs are trimmed and must be web URLs, and the options keep iOS-then-Android order. An
// option with its own QR data URI uses it. The encoder is called only for options without one,
// once each at size 180, while both images render 160 wide. Without an encoder the Android option
// gets no QR block, so "Scan to download" appears once. The section is empty when IncludeInEmail
// is false, when the config is null, or when no option has a usable URL.
TEST(AppDownloadSection, OptionsQrCodesAndAbsence) {
  BindLinkAppConfig apps;
  apps.IncludeInEmail = true;
  apps.IOS = AppDownloadOption{"Auth", "https://apps.example/ios",
                               "data:image/png;base64,QQ==", "iPhone / iOS"};
  apps.Android = AppDownloadOption{"Auth A", " https://apps.example/android ", "", "Android"};
  std::vector<std::string> qr_requests;
  QrEncoder qr = [&](std::string_view text, int size) -> Result<std::string> {
    qr_requests.push_back(std::string(text) + "@" + std::to_string(size));
    return std::string("data:image/png;base64,Qg==");
  };
  std::string zh = BuildAppDownloadSection(&apps, Lang::zh_CN, qr);
  EXPECT_NE(zh.find("推荐认证 App 下载"), std::string::npos);
  EXPECT_LT(zh.find("https://apps.example/ios"), zh.find("https://apps.example/android"));
  EXPECT_NE(zh.find("适用于 iPhone / iOS"), std::string::npos);
  EXPECT_NE(zh.find("下载 Auth A"), std::string::npos);
  EXPECT_EQ(Count(zh, "扫码下载"), 2u);
  EXPECT_EQ(Count(zh, "width=\"160\""), 2u);
  EXPECT_EQ(qr_requests, std::vector<std::string>{"https://apps.example/android@180"});
  std::string en = BuildAppDownloadSection(&apps, Lang::en_US, {});
  EXPECT_NE(en.find("Recommended Authenticator Apps"), std::string::npos);
  EXPECT_EQ(Count(en, "Scan to download"), 1u) << "no QR code without an encoder";

  apps.IncludeInEmail = false;
  EXPECT_EQ(BuildAppDownloadSection(&apps, Lang::zh_CN, qr), "");
  EXPECT_EQ(BuildAppDownloadSection(nullptr, Lang::zh_CN, qr), "");
  apps.IncludeInEmail = true;
  apps.IOS->URL = " ";
  apps.Android->URL = "ftp://x";
  EXPECT_EQ(BuildAppDownloadSection(&apps, Lang::zh_CN, qr), "");
}

// The certificate notice with the mobileconfig download appears in each language, but only when
// has_ca_certificate is set.
TEST(BindInvite, CertificateNoticeOnlyWithCertificate) {
  BindSectionInput in{"a", "https://x/b", "Acme", true, nullptr};
  EXPECT_NE(BuildBindLinkEmailSection(in, Lang::zh_CN, {}).find("mfa-root-ca.mobileconfig"),
            std::string::npos);
  EXPECT_NE(BuildBindLinkEmailSection(in, Lang::en_US, {})
                .find("This platform uses a private HTTPS certificate."),
            std::string::npos);
  in.has_ca_certificate = false;
  EXPECT_EQ(BuildBindLinkEmailSection(in, Lang::zh_CN, {}).find("mfa-root-ca"), std::string::npos);
}

// Only base64 data URIs become inline attachments, with content id business-logo and source
// cid:business-logo. The extension follows the MIME type for jpeg, gif and webp and is png
// otherwise, even for svg+xml. An empty type also defaults the MIME type to image/png. Invalid
// base64, a data URI that is not base64, or a CR LF inside the header gives neither an attachment
// nor a source. A plain URL is trimmed and used as the source.
TEST(Logo, DataUrisBecomeInlineAttachments) {
  struct Case {
    std::string logo;
    bool attachment;
    std::string name, mime, src;
  } cases[] = {
      {"data:image/jpeg;base64,/9j/4A==", true, "business-logo.jpg", "image/jpeg",
       "cid:business-logo"},
      {"data:image/gif;base64,R0lG", true, "business-logo.gif", "image/gif", "cid:business-logo"},
      {"data:image/webp;base64,UklG", true, "business-logo.webp", "image/webp",
       "cid:business-logo"},
      {"data:image/svg+xml;base64,PHN2Zz4=", true, "business-logo.png", "image/svg+xml",
       "cid:business-logo"},
      {"data:;base64,iVBO", true, "business-logo.png", "image/png", "cid:business-logo"},
      {"data:image/jpeg;base64,@@not base64@@", false, "", "", ""},
      {"data:image/png,rawdata", false, "", "", ""},
      {"data:image/png\r\nX-Evil: 1;base64,iVBO", false, "", "", ""},
      {" https://cdn.example/logo.png ", false, "", "", "https://cdn.example/logo.png"},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    PreparedLogo p = PrepareInlineLogoAttachment(c.logo);
    EXPECT_EQ(p.attachment.has_value(), c.attachment) << c.logo;
    EXPECT_EQ(p.image_src, c.src) << c.logo;
    if (p.attachment) {
      EXPECT_EQ(p.attachment->Name, c.name);
      EXPECT_EQ(p.attachment->MimeType, c.mime);
      EXPECT_TRUE(p.attachment->Inline);
      EXPECT_EQ(p.attachment->ContentID, "business-logo");
    }
  }
  // Data holds the decoded bytes, four of them for "/9j/4A==".
  EXPECT_EQ(PrepareInlineLogoAttachment("data:image/jpeg;base64,/9j/4A==").attachment->Data,
            std::string("\xff\xd8\xff\xe0", 4));
}

// Blank card text with no logo renders nothing. Card text is escaped, and each CRLF, lone CR or
// lone LF becomes one <br>. A logo adds an image with fixed alt text and size limits.
// AppendEmailBusinessCard puts the card before </body> when there is one and otherwise appends it
// in a trailing div. It returns the HTML unchanged when the card is empty.
TEST(BusinessCard, RenderingAndPlacement) {
  EXPECT_EQ(RenderEmailBusinessCard("  ", ""), "");
  std::string card = RenderEmailBusinessCard("Acme & Co\r\nTel 1\rFax 2\nMail", "");
  EXPECT_NE(card.find("Acme &amp; Co<br>Tel 1<br>Fax 2<br>Mail"), std::string::npos);
  EXPECT_EQ(card.find("<img"), std::string::npos);
  std::string with_logo = RenderEmailBusinessCard("", "https://cdn/l.png");
  EXPECT_NE(with_logo.find("alt=\"Business Logo\""), std::string::npos);
  EXPECT_NE(with_logo.find("max-width:160px;max-height:60px"), std::string::npos);

  std::string placed = AppendEmailBusinessCard("<html><body><p>x</p></body></html>", "Card", "");
  EXPECT_LT(placed.find("Card"), placed.find("</body>"));
  EXPECT_TRUE(placed.ends_with("</body></html>"));
  std::string appended = AppendEmailBusinessCard("<p>x</p>", "Card", "");
  EXPECT_TRUE(appended.starts_with("<p>x</p>"));
  EXPECT_TRUE(appended.ends_with("</div>"));
  EXPECT_EQ(AppendEmailBusinessCard("<p>x</p>", "", ""), "<p>x</p>");
}

// The verify-code mail has a fixed subject, escapes the username, shows the code in an element of
// its own and puts the card before </body>.
TEST(VerifyCodeEmail, ContentAndCard) {
  RenderedMail m = RenderVerifyCodeEmail("bob<", "123456", "Card", "data:image/png;base64,QQ==");
  EXPECT_EQ(m.subject, "MFA 验证码");
  EXPECT_NE(m.html.find("您好，<strong>bob&lt;</strong>：您本次认证验证码如下，5 分钟内有效。"),
            std::string::npos);
  EXPECT_NE(m.html.find(">123456<"), std::string::npos);
  EXPECT_NE(m.html.find("如非本人操作，请忽略此邮件。"), std::string::npos);
  // Outside invitations the logo stays a data URI.
  EXPECT_NE(m.html.find("src=\"data:image/png;base64,QQ==\""), std::string::npos);
  EXPECT_LT(m.html.find("Card"), m.html.find("</body>"));
}

// The SMS text embeds brand, name and link as they are, while the template parameter is a JSON
// object whose values are escaped.
TEST(SmsTexts, BindLinkForms) {
  EXPECT_EQ(BindLinkSMSText("Acme", "alice", "https://x/b"),
            "【Acme】alice，您的MFA绑定链接：https://x/b ，24小时内有效。");
  EXPECT_EQ(BindLinkSMSTemplateParam("al\"ice", "https://x/b"),
            R"({"username":"al\"ice","url":"https://x/b"})");
}

// Letters are lower-cased, and letters, digits and hyphens are kept; every other code point
// becomes one "-". "Acme & Sons" turns space, ampersand, space into three hyphens, and two Chinese
// characters give two hyphens, not one per byte. An empty brand falls back to "korvane".
TEST(MobileConfig, IdentifierStem) {
  struct Case {
    std::string brand, stem;
  } cases[] = {
      {"Acme & Sons", "acme---sons"},
      {"Korvane", "korvane"},
      {"MFA-2", "mfa-2"},
      {"", "korvane"},
      {"安全", "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileIdentifierStem(c.brand), c.stem) << c.brand;
}

// The profile is a plist with the DER certificate base64-encoded in a data element, identifiers
// built from the stem, and the brand escaped in its names and description. Each call generates two
// version-4 UUIDs, and they must differ.
TEST(MobileConfig, FieldsAndFreshUuids) {
  std::string der("\x30\x82\x01\x00\xff", 5);
  std::string x = BuildMobileConfig("Acme & Sons", der);
  EXPECT_TRUE(x.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
  EXPECT_NE(x.find("<data>" + Base64Encode(der) + "</data>"), std::string::npos);
  EXPECT_NE(x.find("<string>acme---sons.ca</string>"), std::string::npos);
  EXPECT_NE(x.find("<string>acme---sons.ca-profile</string>"), std::string::npos);
  EXPECT_NE(x.find("<string>Acme &amp; Sons CA</string>"), std::string::npos);
  EXPECT_NE(x.find("<string>安装 Acme &amp; Sons CA 公钥以信任自建 HTTPS</string>"),
            std::string::npos);
  std::regex uuid(
      R"(<string>([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})</string>)");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(x.begin(), x.end(), uuid), end; it != end; ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

// A blank SMTP host counts as unconfigured, so every email send fails with one fixed message. A
// default SmsSetup leaves SMS uninitialised, so every SMS send fails with another.
TEST(Service, UnconfiguredChannelsFailBeforeRendering) {
  auto no_host = std::make_shared<config::EmailConfig>();
  no_host->SMTPHost = "  ";
  Service svc(EmailSetup{no_host, std::make_shared<EmailSender>(no_host), "", ""}, SmsSetup{});
  EXPECT_EQ(svc.SendBindLink("a@b.c", "u", "https://x", "B", std::nullopt, nullptr, "zh-CN")
                .error()
                .message,
            "邮件服务未配置");
  EXPECT_EQ(svc.SendVerifyCodeEmail("a@b.c", "u", "1").error().message, "邮件服务未配置");
  EXPECT_EQ(svc.SendAlert("a@b.c", "s", "b").error().message, "邮件服务未配置");
  for (auto r : {svc.SendSMS("1", "x"), svc.SendVerifyCodeSMS("1", "2"), svc.SendTestSMS("1"),
                 svc.SendBindLinkSMS("1", "u", "l", "b")}) {
    EXPECT_EQ(r.error().message, "短信服务未初始化");
  }
}

}  // namespace
}  // namespace korvane::service::notify
