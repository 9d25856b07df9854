/*
 * Renders the HTML and SMS texts of enrollment, verification-code and recovery notifications.
 * RenderBindLinkEmail wraps one or two language sections from BuildBindLinkEmailSection and then
 * appends the business card; each section adds the app download blocks and the certificate notice
 * as configured. Fixed wording comes from the two SectionTexts tables chosen by Lang. Caller
 * values are HTML-escaped where they enter markup, while table texts and labels go in as they are.
 * PrepareInlineLogoAttachment turns a data-URI logo into an inline attachment plus a "cid:"
 * address that can then be passed as logo_src.
 */
#include "service/notify/content.hpp"

#include "service/notify/address.hpp"
#include "service/notify/codec.hpp"

#include <boost/json.hpp>

namespace korvane::service::notify {
namespace {

constexpr std::string_view kFont =
    "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI','PingFang SC','Microsoft YaHei',"
    "Arial,sans-serif;";

// kZh and kEn are filled by position, so a new field must be added at the same place in the struct
// and in both tables.
struct SectionTexts {
  std::string_view title, greeting_pre, greeting_post, intro, button, copy_hint, validity, browser,
      closing;
  std::string_view apps_heading, apps_intro, apps_for, apps_download, apps_scan;
  std::string_view cert_heading, cert_ios, cert_android;
};

const SectionTexts kZh{
    "MFA 多因素认证绑定",
    "您好，",
    "：",
    "您的管理员已为您开通多因素认证（MFA）服务，请通过下方标准链接完成绑定。",
    "打开绑定页面",
    "如按钮无法直接打开，请复制下面的完整地址到浏览器访问：",
    "此链接有效期为 24 小时，请尽快完成绑定。",
    "建议在手机系统浏览器、Chrome、Edge 或 Safari 中打开，不要依赖邮箱内置预览窗口。",
    "如非本人操作，请忽略此邮件。",
    "推荐认证 App 下载",
    "如果员工尚未安装认证客户端，可直接通过下面的下载地址或扫码安装。",
    "适用于",
    "下载",
    "扫码下载",
    "当前平台使用自建 HTTPS 证书，手机访问前可能需要先安装 CA 公钥。",
    "iOS / macOS：请安装附件 mfa-root-ca.mobileconfig，并在系统提示时选择信任该证书。",
    "Android / 其他设备：请在系统“安全”设置的证书安装中安装附件 mfa-root-ca.cer。",
};

const SectionTexts kEn{
    "MFA Enrollment",
    "Hello, ",
    ":",
    "Your administrator has enabled multi-factor authentication (MFA) for your account. Please "
    "use the secure link below to complete enrollment.",
    "Open Enrollment Page",
    "If the button does not open correctly, copy the full URL below into your browser:",
    "This link is valid for 24 hours. Please complete enrollment as soon as possible.",
    "Open the link in your mobile system browser, Chrome, Edge, or Safari instead of the mail app "
    "preview.",
    "If this was not requested by you, you can ignore this email.",
    "Recommended Authenticator Apps",
    "If the employee has not installed an authenticator app yet, use the download links or QR "
    "codes below.",
    "For",
    "Download",
    "Scan to download",
    "This platform uses a private HTTPS certificate. Mobile devices may need to install the CA "
    "certificate before opening the enrollment link.",
    "iOS / macOS: install the attachment mfa-root-ca.mobileconfig and trust the certificate when "
    "the system asks.",
    "Android / other devices: install the attachment mfa-root-ca.cer through the certificate "
    "installation of the security settings.",
};

// Any language other than en_US uses the Chinese table.
const SectionTexts& Texts(Lang lang) { return lang == Lang::en_US ? kEn : kZh; }

// label and inner are inserted unescaped. Every call passes a fixed label and inner markup whose
// caller values were already escaped.
std::string Block(std::string_view label, std::string_view inner) {
  return "<div style=\"margin:16px 0;padding:14px 16px;border:1px solid #e5e7eb;"
         "border-radius:8px;background:#f9fafb;\">"
         "<div style=\"font-size:12px;font-weight:600;letter-spacing:.06em;color:#6b7280;"
         "text-transform:uppercase;margin-bottom:8px;\">" +
         std::string(label) + "</div>" + std::string(inner) + "</div>";
}

std::string Button(std::string_view href, std::string_view text) {
  return "<a href=\"" + HtmlEscape(href) +
         "\" style=\"display:inline-block;padding:10px 22px;background:#059669;color:#ffffff;"
         "text-decoration:none;border-radius:6px;font-weight:600;\">" +
         HtmlEscape(text) + "</a>";
}

std::string AppBlock(const AppDownloadOption& opt, const SectionTexts& t, const QrEncoder& qr) {
  // A stored QR data URI wins. Otherwise the encoder draws a 180-pixel code of the URL; an encoder
  // error or a missing encoder leaves the QR image out.
  std::string qr_uri = opt.QRCode;
  if (qr_uri.empty() && qr) {
    if (auto made = qr(opt.URL, 180)) qr_uri = *made;
  }
  std::string b =
      "<div style=\"margin:12px 0;padding:12px;border:1px solid #e5e7eb;"
      "border-radius:8px;background:#ffffff;\">";
  b += "<div style=\"font-weight:600;font-size:15px;\">" + HtmlEscape(opt.Name) + "</div>";
  b += "<div style=\"color:#6b7280;font-size:13px;margin:4px 0;\">" + std::string(t.apps_for) +
       " " + HtmlEscape(opt.Platform) + "</div>";
  b += "<div style=\"font-size:13px;word-break:break-all;margin:4px 0;\"><a href=\"" +
       HtmlEscape(opt.URL) + "\">" + HtmlEscape(opt.URL) + "</a></div>";
  b += "<div style=\"margin:8px 0;\">" +
       Button(opt.URL, std::string(t.apps_download) + " " + opt.Name) + "</div>";
  if (!qr_uri.empty()) {
    b += "<div style=\"margin-top:8px;\"><img src=\"" + HtmlEscape(qr_uri) +
         "\" width=\"160\" height=\"160\" alt=\"QR\" style=\"width:160px;height:160px;\">"
         "<div style=\"font-size:12px;color:#6b7280;\">" +
         std::string(t.apps_scan) + "</div></div>";
  }
  b += "</div>";
  return b;
}

std::string CertificateNotice(const SectionTexts& t) {
  return "<div style=\"margin:16px 0;padding:14px 16px;border:1px solid #f59e0b;"
         "border-radius:8px;background:#fffbeb;color:#92400e;\">"
         "<p style=\"margin:0 0 8px;font-weight:600;\">" +
         std::string(t.cert_heading) + "</p><p style=\"margin:4px 0;\">" + std::string(t.cert_ios) +
         "</p><p style=\"margin:4px 0;\">" + std::string(t.cert_android) + "</p></div>";
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string NormalizeBindInviteLangMode(std::string_view mode) {
  // The comparison is exact after trimming: " en-US " gives "en-US", while "en-us" or "EN-US"
  // gives "zh-CN".
  std::string_view m = TrimSpace(mode);
  if (m == "en-US" || m == "bilingual") return std::string(m);
  return "zh-CN";
}

bool IsWebURL(std::string_view url) {
  std::string_view rest;
  if (StartsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

PreparedLogo PrepareInlineLogoAttachment(std::string_view logo) {
  PreparedLogo out;
  std::string_view l = TrimSpace(logo);
  if (l.empty()) return out;
  // Text that is not a data URI is not checked any further and is returned unchanged as image_src,
  // with no attachment.
  if (!StartsWithNoCase(l, "data:")) {
    out.image_src = std::string(l);
    return out;
  }
  std::string_view rest = l.substr(5);
  size_t marker = rest.find(";base64,");
  // Every failure from here on returns the empty result, so a malformed data URI yields neither an
  // image address nor an attachment.
  if (marker == std::string_view::npos) return out;
  std::string mime(TrimSpace(rest.substr(0, marker)));
  // "data:;base64,..." defaults to image/png. A type with parameters, such as
  // "image/png;charset=x", fails IsMimeType because ';' is not a token character.
  if (mime.empty()) mime = "image/png";
  if (!IsMimeType(mime)) return out;
  auto data = Base64Decode(rest.substr(marker + 8));
  if (!data || data->empty()) return out;
  std::string lower = mime;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The extension comes from the lowercased type, while MimeType keeps the given case. Any type
  // other than gif, jpeg or webp, such as image/svg+xml, is named ".png".
  std::string ext = lower == "image/gif"    ? "gif"
                    : lower == "image/jpeg" ? "jpg"
                    : lower == "image/webp" ? "webp"
                                            : "png";
  Attachment a;
  a.Name = "business-logo." + ext;
  a.MimeType = mime;
  a.Data = std::move(*data);
  a.Inline = true;
  a.ContentID = "business-logo";
  out.attachment = std::move(a);
  out.image_src = "cid:business-logo";
  return out;
}

std::string RenderEmailBusinessCard(std::string_view card, std::string_view logo_src) {
  std::string_view c = TrimSpace(card);
  std::string_view logo = TrimSpace(logo_src);
  // Empty card and logo after trimming give an empty string, which AppendEmailBusinessCard takes
  // as "leave the page unchanged".
  if (c.empty() && logo.empty()) return {};
  std::string out =
      "<div style=\"margin-top:24px;padding:16px;border-top:1px solid #e5e7eb;color:#374151;"
      "font-size:13px;line-height:1.6;\">";
  if (!logo.empty()) {
    out += "<div style=\"margin-bottom:8px;\"><img src=\"" + HtmlEscape(logo) +
           "\" alt=\"Business Logo\" style=\"max-width:160px;max-height:60px;\"></div>";
  }
  if (!c.empty()) {
    std::string text;
    for (size_t i = 0; i < c.size(); ++i) {
      // A CR LF pair counts as one break, and a lone CR or LF as one each: "a", CR, LF, LF, "b"
      // gives "a<br><br>b". Other bytes are escaped one at a time. HtmlEscape only rewrites ASCII
      // characters, so UTF-8 sequences pass through intact.
      if (c[i] == '\r' || c[i] == '\n') {
        if (c[i] == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
        text += "<br>";
      } else {
        text += HtmlEscape(c.substr(i, 1));
      }
    }
    out += "<div>" + text + "</div>";
  }
  out += "</div>";
  return out;
}

std::string AppendEmailBusinessCard(std::string_view html, std::string_view card,
                                    std::string_view logo_src) {
  std::string box = RenderEmailBusinessCard(card, logo_src);
  if (box.empty()) return std::string(html);
  // The last "</body>" is used, and the match is case-sensitive. A page ending in "</BODY>" gets
  // the card appended after the whole text.
  size_t body_end = html.rfind("</body>");
  std::string out(html);
  if (body_end == std::string_view::npos) return out + box;
  out.insert(body_end, box);
  return out;
}

std::string BuildAppDownloadSection(const BindLinkAppConfig* apps, Lang lang, const QrEncoder& qr) {
  if (apps == nullptr || !apps->IncludeInEmail) return {};
  const SectionTexts& t = Texts(lang);
  std::string blocks;
  // iOS is listed before Android. An option without a usable web address is skipped, and for the
  // rest the trimmed URL replaces the original in a copy built for the block.
  for (const auto* opt : {&apps->IOS, &apps->Android}) {
    if (!opt->has_value()) continue;
    std::string_view url = TrimSpace((*opt)->URL);
    // Only web addresses become links; anything else could run script in some mail clients.
    if (url.empty() || !IsWebURL(url)) continue;
    AppDownloadOption o = **opt;
    o.URL = std::string(url);
    blocks += AppBlock(o, t, qr);
  }
  // With no usable option the whole section, heading included, is left out.
  if (blocks.empty()) return {};
  return "<div style=\"margin:20px 0;padding:16px;border:1px solid #d1fae5;border-radius:8px;"
         "background:#ecfdf5;\"><h3 style=\"margin:0 0 6px;font-size:16px;\">" +
         std::string(t.apps_heading) + "</h3><p style=\"margin:0 0 8px;color:#374151;\">" +
         std::string(t.apps_intro) + "</p>" + blocks + "</div>";
}

std::string BuildBindLinkEmailSection(const BindSectionInput& in, Lang lang, const QrEncoder& qr) {
  const SectionTexts& t = Texts(lang);
  // The escaped link is used for both the href and the visible text. Button gets the raw link and
  // escapes it itself.
  std::string link = HtmlEscape(in.link);
  std::string s;
  s += "<h2 style=\"margin:0 0 12px;font-size:20px;color:#111827;\">" + std::string(t.title) +
       "</h2>";
  s += "<p>" + std::string(t.greeting_pre) + "<strong>" + HtmlEscape(in.username) + "</strong>" +
       std::string(t.greeting_post) + "</p>";
  s += "<p>" + std::string(t.intro) + "</p>";
  s += Block("Primary Action",
             "<div style=\"margin:4px 0 12px;\">" + Button(in.link, t.button) +
                 "</div><p "
                 "style=\"margin:8px 0 4px;color:#6b7280;font-size:13px;\">" +
                 std::string(t.copy_hint) +
                 "</p><p style=\"margin:0;font-size:13px;word-break:break-all;\"><a href=\"" +
                 link + "\">" + link + "</a></p>");
  s += Block("Validity", "<p style=\"margin:0;\">" + std::string(t.validity) + "</p>");
  s += Block("Browser", "<p style=\"margin:0;\">" + std::string(t.browser) + "</p>");
  s += BuildAppDownloadSection(in.apps, lang, qr);
  // has_ca_certificate only toggles this text block, which names the two certificate attachments.
  if (in.has_ca_certificate) s += CertificateNotice(t);
  s += "<p style=\"font-size:12px;color:#9ca3af;\">" + std::string(t.validity) + "</p>";
  s += "<p style=\"color:#6b7280;\">" + std::string(t.closing) + "</p>";
  s += "<p style=\"text-align:center;color:#6b7280;font-weight:600;\">" + HtmlEscape(in.brand) +
       "</p>";
  return s;
}

std::string BindLinkSubject(std::string_view mode, std::string_view brand) {
  std::string m = NormalizeBindInviteLangMode(mode);
  std::string b(brand);
  if (m == "en-US") return "[" + b + "] Complete your MFA enrollment";
  if (m == "bilingual") return "【" + b + "】请完成 MFA 绑定 / Complete your MFA enrollment";
  return "【" + b + "】请完成 MFA 绑定";
}

RenderedMail RenderBindLinkEmail(const BindSectionInput& in, std::string_view lang_mode,
                                 std::string_view card, std::string_view logo_src,
                                 const QrEncoder& qr) {
  const std::string mode = NormalizeBindInviteLangMode(lang_mode);
  // brand is escaped once for the HTML. BindLinkSubject gets the raw in.brand because the subject
  // is not markup.
  const std::string brand = HtmlEscape(in.brand);
  auto tag = [](std::string_view label) {
    return "<div style=\"margin:0 0 8px;\"><span style=\"display:inline-block;padding:2px 8px;"
           "font-size:12px;border-radius:10px;background:#e0f2fe;color:#075985;\">" +
           std::string(label) + "</span></div>";
  };
  std::string content;
  // Bilingual mails render the whole section twice, so each app without a stored QR code calls the
  // encoder once per language.
  if (mode == "bilingual") {
    content += tag("中文") + BuildBindLinkEmailSection(in, Lang::zh_CN, qr);
    content += "<hr style=\"border:none;border-top:1px solid #e5e7eb;margin:24px 0;\">";
    content += tag("English") + BuildBindLinkEmailSection(in, Lang::en_US, qr);
  } else {
    content += BuildBindLinkEmailSection(in, mode == "en-US" ? Lang::en_US : Lang::zh_CN, qr);
  }
  // The card also receives logo_src, so a non-empty logo shows both in the header below and inside
  // the card.
  content += RenderEmailBusinessCard(card, logo_src);

  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" + brand +
                     "</title></head><body style=\"margin:0;padding:24px;background:#f3f4f6;" +
                     std::string(kFont) + "color:#111827;line-height:1.6;\">";
  html += "<div style=\"max-width:640px;margin:0 auto;\">";
  html +=
      "<div style=\"padding:20px 24px;background:#ffffff;border-radius:12px;"
      "margin-bottom:16px;text-align:center;\">";
  std::string_view logo = TrimSpace(logo_src);
  if (!logo.empty()) {
    html += "<img src=\"" + HtmlEscape(logo) + "\" alt=\"" + brand +
            " Logo\" style=\"max-width:160px;max-height:60px;margin-bottom:8px;\">";
  }
  html +=
      "<div style=\"font-size:12px;letter-spacing:.1em;color:#059669;font-weight:600;\">"
      "Korvane</div>";
  html += "<h1 style=\"margin:6px 0;font-size:22px;\">" + brand + "</h1>";
  html +=
      "<p style=\"margin:0;color:#4b5563;\">请通过下方安全链接完成绑定，首次使用时可一并下载安装"
      "认证客户端。</p></div>";
  html +=
      "<div style=\"padding:24px;background:#ffffff;border-radius:12px;\">" + content + "</div>";
  html +=
      "<p style=\"text-align:center;font-size:12px;color:#9ca3af;margin-top:16px;\">"
      "This is a system-generated message from " +
      brand + ".</p>";
  html += "</div></body></html>";
  return {BindLinkSubject(mode, in.brand), std::move(html)};
}

RenderedMail RenderVerifyCodeEmail(std::string_view username, std::string_view code,
                                   std::string_view card, std::string_view logo_src) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body style=\"" +
                     std::string(kFont) +
                     "color:#111827;\"><div style=\"max-width:560px;"
                     "margin:0 auto;padding:24px;\">";
  html += "<h2 style=\"margin:0 0 12px;\">MFA 验证码</h2>";
  html += "<p>您好，<strong>" + HtmlEscape(username) +
          "</strong>：您本次认证验证码如下，5 分钟内有效。</p>";
  html +=
      "<div style=\"font-size:32px;font-weight:700;letter-spacing:8px;margin:20px 0;"
      "padding:12px 20px;background:#f3f4f6;border-radius:8px;display:inline-block;\">" +
      HtmlEscape(code) + "</div>";
  html += "<p style=\"color:#6b7280;\">如非本人操作，请忽略此邮件。</p></div></body></html>";
  // The page ends in "</body>", so the card lands just before it. The code is escaped as text, and
  // the subject is fixed.
  return {"MFA 验证码", AppendEmailBusinessCard(html, card, logo_src)};
}

RenderedMail RenderRecoveryEmail(std::string_view username, std::string_view link) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body style=\"" +
                     std::string(kFont) +
                     "color:#111827;\"><div style=\"max-width:560px;"
                     "margin:0 auto;padding:24px;\">";
  html += "<h2 style=\"margin:0 0 12px;\">MFA 认证找回</h2>";
  html += "<p>您好，<strong>" + HtmlEscape(username) + "</strong>，</p>";
  html += "<p>我们收到了您的 MFA 认证找回请求。请点击下方链接重新绑定您的认证设备：</p>";
  // Button escapes the link for the href attribute and the label for the text.
  html += "<p style=\"margin:20px 0;\">" + Button(link, "重新绑定认证设备") + "</p>";
  html +=
      "<p style=\"color:#b45309;\">⚠️ 此链接 5 "
      "分钟内有效，过期后需重新申请。</p>";
  html += "<p style=\"color:#6b7280;\">如果您没有发起此请求，请忽略此邮件并立即联系管理员。</p>";
  html += "</div></body></html>";
  return {"MFA 认证找回", std::move(html)};
}

std::string BindLinkSMSText(std::string_view brand, std::string_view username,
                            std::string_view link) {
  // Plain SMS text, so brand, username and link are inserted without HTML escaping.
  return "【" + std::string(brand) + "】" + std::string(username) + "，您的MFA绑定链接：" +
         std::string(link) + " ，24小时内有效。";
}

std::string BindLinkSMSTemplateParam(std::string_view username, std::string_view link) {
  // boost::json::serialize applies JSON string escaping, so quotes or backslashes in the username
  // or link cannot break the object.
  boost::json::object o;
  o["username"] = username;
  o["url"] = link;
  return boost::json::serialize(o);
}

}  // namespace korvane::service::notify
