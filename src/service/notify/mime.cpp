/*
 * Builds outgoing mail as text: encoded header words, quoted-printable HTML, dated headers and
 * multipart layouts. Both builders validate the header fields first, write the six shared lines
 * from CommonHeader and then a Content-Type. BuildMessageWithAttachments checks every attachment
 * before writing anything. It nests inline parts with the HTML inside a multipart/related part
 * within multipart/mixed, then appends the ordinary attachments. The clock is read separately for
 * the Date and Message-ID lines and for each boundary.
 */
#include "service/notify/mime.hpp"

#include "service/notify/address.hpp"
#include "service/notify/codec.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace korvane::service::notify {
namespace {

// Uppercase hex digits, as used by both Q words and quoted-printable.
constexpr char kHex[] = "0123456789ABCDEF";
// With these 10- and 2-character framings, a word holds 75 - 10 - 2 = 63 characters of encoded
// text.
constexpr std::string_view kOpen = "=?utf-8?q?";
constexpr std::string_view kClose = "?=";
// 75 minus the framing "=?utf-8?q?" and "?=".
constexpr size_t kMaxWordContent = 75 - kOpen.size() - kClose.size();

// Example: 0xC3 has top bits 110, so "é" (C3 A9) is 2 bytes. A lead byte that fits no pattern, a
// sequence running past the end, or a following byte lacking the 10 prefix gives 1, so malformed
// input is encoded byte by byte.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// Phrase mode, for display names, keeps only letters, digits and !*+-/ literal. Otherwise any
// printable ASCII except '=', '?' and '_' stays literal; space never reaches this test as a
// literal because AppendQ handles it first.
bool LiteralInWord(unsigned char b, bool phrase) {
  if (phrase) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' ||
           b == '*' || b == '+' || b == '-' || b == '/';
  }
  return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_';
}

void AppendQ(std::string& out, std::string_view s, bool phrase) {
  for (unsigned char b : s) {
    // A space becomes '_' in every Q word.
    if (b == ' ') {
      out += '_';
    } else if (LiteralInWord(b, phrase)) {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
}

bool NeedsEncoding(std::string_view s) {
  for (unsigned char b : s) {
    // Control characters other than tab, DEL and any byte above 0x7E force encoding.
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

Status CheckHeader(const MessageHeader& h) {
  if (!IsValidAddress(h.from_address)) return Fail(Error::Invalid("发件人地址无效"));
  if (!IsValidAddress(h.to)) return Fail(Error::Invalid("收件人地址无效"));
  // CR, LF or NUL in these fields would end the header line early, so they are rejected.
  if (HasLineBreakOrNul(h.from_name) || HasLineBreakOrNul(h.subject)) {
    return Fail(Error::Invalid("邮件头包含非法字符"));
  }
  return {};
}

// Header lines 1 to 6, shared by both builders.
std::string CommonHeader(const Clock& clock, const MessageHeader& h) {
  TimePoint now = clock.Now();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::string out;
  out += "From: " + FormatMailbox(h.from_name, h.from_address) + "\r\n";
  out += "To: " + AngleAddress(h.to) + "\r\n";
  out += "Subject: " + EncodeHeader(h.subject) + "\r\n";
  out += "Date: " + FormatRfc5322Date(now) + "\r\n";
  // The Message-ID is the decimal nanosecond count, a dot and the sender's domain, wrapped in
  // angle brackets.
  out += "Message-ID: <" + std::to_string(nanos.count()) + "." +
         SanitizeMessageIDDomain(h.from_address) + ">\r\n";
  // These six names match the first six in kDKIMSignedHeaders; the builders then add Content-Type
  // and, for single-part mail, Content-Transfer-Encoding.
  out += "MIME-Version: 1.0\r\n";
  return out;
}

std::string HexNanos(const Clock& clock) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  char buf[32];
  // Lowercase hex of the nanosecond count, used only inside boundary strings.
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos.count()));
  return buf;
}

// A quoted-string parameter value; the name is written as given apart from quoting.
std::string QuotedParam(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // Example: a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Status CheckAttachment(const Attachment& a) {
  if (!IsMimeType(a.MimeType)) return Fail(Error::Invalid("附件类型无效"));
  // The content ID is written between '<' and '>', so those characters can't appear inside it.
  if (HasLineBreakOrNul(a.Name) || HasLineBreakOrNul(a.ContentID) ||
      a.ContentID.find_first_of("<>") != std::string::npos) {
    return Fail(Error::Invalid("邮件头包含非法字符"));
  }
  return {};
}

// Ends with the blank line, so the encoded body follows directly. In single-part mail this is the
// first CRLFCRLF, where ApplyDKIMSignature splits header from body.
const std::string kHtmlPartHeader =
    "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";

}  // namespace

std::string EncodeWords(std::string_view s, bool phrase) {
  std::string out(kOpen);
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t rune = 1;
    size_t enc = 1;
    if (!(b == ' ' || LiteralInWord(b, phrase))) {
      rune = Utf8Length(s, i);
      enc = 3 * rune;
    }
    // Each character's encoded size is counted before it is appended, so a word never exceeds 63
    // characters and a UTF-8 sequence is never split. Example: 30 three-byte characters cost 9
    // each, 7 fit per word, giving words of 7, 7, 7, 7 and 2 characters.
    if (current + enc > kMaxWordContent) {
      out += kClose;
      // Decoders drop the single space between adjacent encoded words, so splitting adds no
      // visible space.
      out += ' ';
      out += kOpen;
      current = 0;
    }
    AppendQ(out, s.substr(i, rune), phrase);
    current += enc;
    i += rune;
  }
  out += kClose;
  return out;
}

std::string EncodeHeader(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Blank text returns empty, so no empty encoded word is ever produced.
  if (t.empty()) return {};
  if (!NeedsEncoding(t)) return std::string(t);
  return EncodeWords(t, false);
}

std::string EncodeQuotedPrintable(std::string_view body) {
  // The line limit is 76, counting the soft-break '='.
  constexpr size_t kMax = 76;
  std::string out;
  std::string line;
  auto flush_crlf = [&](bool soft) {
    out += line;
    if (soft) out += '=';
    out += "\r\n";
    line.clear();
  };
  auto encode = [&](unsigned char b) {
    // Breaks softly when fewer than three columns remain before column 75. For example, at 73
    // characters 76 - 1 - 73 = 2, so "=XX" starts a new line.
    if (kMax - 1 - line.size() < 3) flush_crlf(true);
    line += '=';
    line += kHex[b >> 4];
    line += kHex[b & 0xf];
  };
  // Trailing blanks before a line end would be stripped in transit, so they are encoded.
  auto encode_trailing_blank = [&]() {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      unsigned char b = static_cast<unsigned char>(line.back());
      line.pop_back();
      encode(b);
    }
  };
  bool cr = false;
  for (unsigned char b : body) {
    if (b == '\r' || b == '\n') {
      // A CR directly followed by LF gives one line break; a lone CR or a lone LF also gives a
      // CRLF. Example: "a \r\nb" becomes "a=20\r\nb".
      if (cr && b == '\n') {
        cr = false;
        continue;
      }
      cr = b == '\r';
      encode_trailing_blank();
      flush_crlf(false);
      continue;
    }
    cr = false;
    if ((b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t') {
      // At 75 characters the soft '=' brings the line to 76.
      if (line.size() == kMax - 1) flush_crlf(true);
      line += static_cast<char>(b);
    } else {
      encode(b);
    }
  }
  // A blank at the very end of the body is encoded too; the last line gets no CRLF.
  encode_trailing_blank();
  out += line;
  return out;
}

std::string SanitizeMessageIDDomain(std::string_view sender) {
  std::string_view s = TrimSpace(sender);
  size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) {
    // No '@', a second '@' or an empty domain all give "localhost".
    return "localhost";
  }
  std::string_view domain = s.substr(at + 1);
  return domain.empty() ? "localhost" : std::string(domain);
}

std::string FormatRfc5322Date(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_gmtoff is seconds east of UTC. For example, 19800 gives 330 minutes, printed as "+0530",
  // and -12600 gives "-0330". Day and month names come from fixed tables, so the output ignores
  // the locale.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, off / 60, off % 60);
  return buf;
}

Result<std::string> BuildMessage(const Clock& clock, const MessageHeader& header,
                                 std::string_view html_body) {
  if (auto ok = CheckHeader(header); !ok) return Fail(ok.error());
  std::string out = CommonHeader(clock, header);
  out += kHtmlPartHeader;
  out += EncodeQuotedPrintable(html_body);
  return out;
}

Result<std::string> BuildMessageWithAttachments(const Clock& clock, const MessageHeader& header,
                                                std::string_view html_body,
                                                const std::vector<Attachment>& attachments) {
  if (auto ok = CheckHeader(header); !ok) return Fail(ok.error());
  std::vector<const Attachment*> inline_parts;
  std::vector<const Attachment*> regular_parts;
  for (const Attachment& a : attachments) {
    if (auto ok = CheckAttachment(a); !ok) return Fail(ok.error());
    (a.Inline ? inline_parts : regular_parts).push_back(&a);
  }
  // Each boundary takes its own clock read, and the distinct prefixes keep the mixed and related
  // boundaries apart even if both reads return the same value.
  const std::string mixed = "MFA_BOUND_" + HexNanos(clock);
  std::string out = CommonHeader(clock, header);
  out += "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n";
  // The trailing CRLF puts the next delimiter on its own line.
  const std::string html_part = kHtmlPartHeader + EncodeQuotedPrintable(html_body) + "\r\n";
  // Without inline parts the HTML part sits directly inside multipart/mixed.
  if (inline_parts.empty()) {
    out += "--" + mixed + "\r\n" + html_part;
  } else {
    const std::string related = "MFA_REL_" + HexNanos(clock);
    out += "--" + mixed + "\r\n";
    out += "Content-Type: multipart/related; boundary=\"" + related + "\"\r\n\r\n";
    out += "--" + related + "\r\n" + html_part;
    for (const Attachment* a : inline_parts) {
      out += "--" + related + "\r\n";
      out += "Content-Type: " + a->MimeType + "; name=" + QuotedParam(a->Name) + "\r\n";
      if (!a->ContentID.empty()) out += "Content-ID: <" + a->ContentID + ">\r\n";
      out += "Content-Disposition: inline; filename=" + QuotedParam(a->Name) + "\r\n";
      out += "Content-Transfer-Encoding: base64\r\n\r\n";
      out += Base64Lines(a->Data);
    }
    // Closes the related part before the ordinary attachments follow at the mixed level.
    out += "--" + related + "--\r\n";
  }
  for (const Attachment* a : regular_parts) {
    out += "--" + mixed + "\r\n";
    out += "Content-Type: " + a->MimeType + "; name=" + QuotedParam(a->Name) + "\r\n";
    out += "Content-Disposition: attachment; filename=" + QuotedParam(a->Name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += Base64Lines(a->Data);
  }
  out += "--" + mixed + "--\r\n";
  return out;
}

}  // namespace korvane::service::notify
