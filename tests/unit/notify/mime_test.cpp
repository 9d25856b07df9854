/*
 * Checks the MIME builder and its helpers: RFC 2047 header encoding, mailbox formatting, address
 * and MIME-type validation, the Message-ID domain, quoted-printable and Base64 bodies, SMTP
 * dot-stuffing, and whole-message assembly with and without attachments. DecodeQWords and DecodeQP
 * reverse the encodings on their own, so round trips do not rely on the code under test. SplitCRLF
 * breaks output into lines for length checks. The BuildMessage fixture pins the clock because the
 * Message-ID and multipart boundaries are derived from its nanosecond count.
 */
#include "service/notify/mime.hpp"
#include "service/notify/address.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/smtp_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace korvane::service::notify {
namespace {

// Independent decoder for RFC 2047 Q words, used to check round trips.
std::string DecodeQWords(const std::string& s) {
  std::string out;
  // Matches only the lowercase "utf-8" and "q" spelling. Text between encoded words, such as the
  // separating spaces, is skipped, so adjacent words join with nothing between them.
  std::regex word(R"(=\?utf-8\?q\?([^?]*)\?=)");
  for (std::sregex_iterator it(s.begin(), s.end(), word), end; it != end; ++it) {
    std::string w = (*it)[1];
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '_') {
        out += ' ';
      } else if (w[i] == '=') {
        // An "=XX" pair becomes one byte, and i moves past both hex digits.
        out += static_cast<char>(std::stoi(w.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += w[i];
      }
    }
  }
  return out;
}

std::string DecodeQP(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A soft line break "=\r\n" produces no output; i += 2 plus the loop increment skips all three
    // characters.
    if (s[i] == '=' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i] == '=') {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whatever follows the last CRLF is always pushed. Output that ends in CRLF therefore yields a
// final empty element, and "" yields one empty string.
std::vector<std::string> SplitCRLF(const std::string& s) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t e = s.find("\r\n", pos);
    if (e == std::string::npos) {
      lines.push_back(s.substr(pos));
      return lines;
    }
    lines.push_back(s.substr(pos, e - pos));
    pos = e + 2;
  }
}

// ASCII text is trimmed and left as is. Any non-ASCII byte causes the whole text to be Q-encoded:
// space becomes '_', and '=' and '?' become hex pairs.
TEST(EncodeHeader, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Plain ASCII subject", "Plain ASCII subject"},
      {"  padded  ", "padded"},
      {"   ", ""},
      {"", ""},
      {"你好", "=?utf-8?q?=E4=BD=A0=E5=A5=BD?="},
      {"a 你", "=?utf-8?q?a_=E4=BD=A0?="},
      {"x=?y_", "x=?y_"},  // printable ASCII is not encoded at all
      {"é=?", "=?utf-8?q?=C3=A9=3D=3F?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeader(c.in), c.want) << c.in;
}

TEST(EncodeHeader, LongTextSplitsIntoShortWordsWithoutBreakingCharacters) {
  std::string subject;
  // Each repetition is 9 UTF-8 bytes, or 27 encoded characters. Forty repetitions give 1080
  // characters, far over the 75-character limit, so several encoded words are required.
  for (int i = 0; i < 40; ++i) subject += "验证码";
  std::string enc = EncodeHeader(subject);
  size_t words = 0;
  size_t pos = 0;
  while (pos < enc.size()) {
    size_t sp = enc.find(' ', pos);
    std::string w = enc.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    EXPECT_LE(w.size(), 75u) << w;
    EXPECT_EQ(w.rfind("=?utf-8?q?", 0), 0u);
    ++words;
    pos = sp == std::string::npos ? enc.size() : sp + 1;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(DecodeQWords(enc), subject);
}

// A display name is quoted only when present, and inner quotes are backslash-escaped. A local part
// with consecutive or leading dots is itself quoted.
TEST(FormatMailbox, Table) {
  struct Case {
    std::string name, address, want;
  } cases[] = {
      {"", "ops@example.com", "<ops@example.com>"},
      {"Korvane Team", "ops@example.com", "\"Korvane Team\" <ops@example.com>"},
      {"Say \"hi\"", "ops@example.com", "\"Say \\\"hi\\\"\" <ops@example.com>"},
      {"", "a..b@example.com", "<\"a..b\"@example.com>"},
      {"", ".lead@example.com", "<\".lead\"@example.com>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMailbox(c.name, c.address), c.want) << c.name;
}

TEST(FormatMailbox, ChineseNameBecomesUnquotedEncodedWords) {
  std::string got = FormatMailbox("安全中心 (MFA)", "ops@example.com");
  EXPECT_EQ(got.rfind("=?utf-8?q?", 0), 0u) << got;
  EXPECT_EQ(got.find('"'), std::string::npos);
  EXPECT_EQ(got.find('('), std::string::npos) << "specials must be encoded inside a phrase";
  EXPECT_TRUE(got.ends_with("?= <ops@example.com>")) << got;
  // Decoding everything before " <" recovers the original name exactly.
  EXPECT_EQ(DecodeQWords(got.substr(0, got.find(" <"))), "安全中心 (MFA)");
}

TEST(Address, Validity) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"user@example.com", true},
      {"first.last+tag@sub.example.org", true},
      {"用户@例子.公司", true},
      {"user@[127.0.0.1]", true},
      {"a..b@example.com", true},
      {"no-at-sign", false},
      {"@example.com", false},
      {"user@", false},
      {"user@exa mple.com", false},
      {"us er@example.com", false},
      {"user@example.com\r\nBcc: x@y", false},
      {"user\n@example.com", false},
      {"<user@example.com>", false},
      {"user@example..com", false},
      {std::string("user\0x@example.com", 18), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.address), c.ok) << c.address;
}

TEST(Address, MimeTypes) {
  EXPECT_TRUE(IsMimeType("image/png"));
  EXPECT_TRUE(IsMimeType("application/x-apple-aspen-config"));
  // A valid type needs a non-empty type and subtype. Parameters, quotes, spaces and CR/LF are all
  // rejected.
  for (const char* bad : {"image", "/png", "image/", "image/png; x=1", "image/p\"ng",
                          "text/html\r\nX-Evil: 1", "ima ge/png"}) {
    EXPECT_FALSE(IsMimeType(bad)) << bad;
  }
}

TEST(SanitizeMessageIDDomain, Table) {
  struct Case {
    std::string sender, want;
  } cases[] = {
      {"ops@example.com", "example.com"},
      {"  ops@example.com ", "example.com"},
      {"no-at", "localhost"},
      {"a@b@c", "localhost"},
      {"ops@", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeMessageIDDomain(c.sender), c.want) << c.sender;
}

TEST(QuotedPrintable, LinesStayShortAndRoundTrip) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"long ascii", std::string(300, 'a')},
      {"utf8", "<p>您好，这是一段很长的中文正文，用来检查软换行不会切开编码序列。" +
                   std::string(50, 'x') + "</p>"},
      {"equals", "a=b==c" + std::string(100, '=')},
      {"lines", "line one\r\nline two\nline three\r\n"},
  };
  for (const auto& c : cases) {
    std::string enc = EncodeQuotedPrintable(c.body);
    for (const std::string& line : SplitCRLF(enc)) {
      // Every encoded line stays within 76 characters and holds only printable ASCII.
      EXPECT_LE(line.size(), 76u) << c.name;
      for (unsigned char ch : line) EXPECT_TRUE(ch >= ' ' && ch <= '~') << c.name;
    }
    std::string normalized = c.body;
    // Bare LF becomes CRLF in the encoded form.
    normalized = std::regex_replace(normalized, std::regex("\r\n"), "\n");
    normalized = std::regex_replace(normalized, std::regex("\n"), "\r\n");
    EXPECT_EQ(DecodeQP(enc), normalized) << c.name;
  }
}

TEST(QuotedPrintable, TrailingBlanksAreEncoded) {
  // White space before a line end or at the end of input is hex-encoded, and '=' always becomes
  // "=3D".
  EXPECT_EQ(EncodeQuotedPrintable("end \r\nnext\t"), "end=20\r\nnext=09");
  EXPECT_EQ(EncodeQuotedPrintable("a=b"), "a=3Db");
}

TEST(Base64Lines, HundredOctetsGiveTwoLines) {
  std::string data(100, '\x7f');
  auto lines = SplitCRLF(Base64Lines(data));
  // 100 bytes make 34 Base64 groups, or 136 characters. At 76 per line this gives 76 then 60, each
  // followed by CRLF.
  ASSERT_EQ(lines.size(), 3u);  // the last element is the empty rest after the final CRLF
  EXPECT_EQ(lines[0].size(), 76u);
  EXPECT_EQ(lines[1].size(), 60u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(Base64Decode(lines[0] + lines[1]), data);
}

TEST(Base64Decode, RejectsMalformed) {
  // Rejected are lengths that are not a multiple of four, padding before the end, characters
  // outside the alphabet, and spaces; empty input decodes to empty.
  for (const char* bad : {"abc", "ab=c", "a*bc", "ab c", "=abc"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64Decode("aGk="), "hi");
  EXPECT_EQ(Base64Decode(""), "");
}

TEST(DotStuff, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {".x\r\n..y\r\nz.", "..x\r\n...y\r\nz.\r\n.\r\n"},
      {"a\nb\n.", "a\r\nb\r\n..\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.want) << c.in;
}

class BuildMessageTest : public ::testing::Test {
 protected:
  // The clock is fixed at 1'700'000'000'123'456'789 nanoseconds; NanosHex must print this same
  // value, since boundaries carry it in lowercase hex.
  ManualClock clock{TimePoint(std::chrono::nanoseconds(1'700'000'000'123'456'789LL))};
  static std::string NanosHex() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", 1'700'000'000'123'456'789ULL);
    return buf;
  }
};

TEST_F(BuildMessageTest, SinglePartHeaderOrderAndBody) {
  auto msg = BuildMessage(clock, {"Korvane", "noreply@example.com", "user@example.org", "你好"},
                          "<p>Hi</p>");
  ASSERT_TRUE(msg) << msg.error().message;
  size_t split = msg->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  auto lines = SplitCRLF(msg->substr(0, split));
  // The header block must have exactly these eight fields in this order.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "From: \"Korvane\" <noreply@example.com>");
  EXPECT_EQ(lines[1], "To: <user@example.org>");
  EXPECT_EQ(lines[2], "Subject: =?utf-8?q?=E4=BD=A0=E5=A5=BD?=");
  // Date is matched by shape, with only the year fixed, because the rendered time and zone offset
  // depend on the environment.
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} 2023 )"
                           R"(\d\d:\d\d:\d\d [+-]\d{4})")))
      << lines[3];
  // The Message-ID is the decimal nanosecond count plus the sender's domain.
  EXPECT_EQ(lines[4], "Message-ID: <1700000000123456789.example.com>");
  EXPECT_EQ(lines[5], "MIME-Version: 1.0");
  EXPECT_EQ(lines[6], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(lines[7], "Content-Transfer-Encoding: quoted-printable");
  // The HTML contains nothing that quoted-printable changes, so the body matches the input
  // exactly.
  EXPECT_EQ(msg->substr(split + 4), "<p>Hi</p>");
}

TEST_F(BuildMessageTest, RefusesInjectionAndBadAddresses) {
  struct Case {
    MessageHeader h;
    std::string want;
  } cases[] = {
      {{"n", "a@example.com", "b@example.com", "hi\r\nBcc: evil@example.com"},
       "邮件头包含非法字符"},
      {{"n\nX: y", "a@example.com", "b@example.com", "hi"}, "邮件头包含非法字符"},
      {{"n", "a@example.com", "b@example.com\r\nX: y", "hi"}, "收件人地址无效"},
      {{"n", "not-an-address", "b@example.com", "hi"}, "发件人地址无效"},
  };
  // Both builders must reject each header with the same message: CR/LF in the subject or name is
  // an illegal-character error, and a bad recipient or sender gets its own message.
  for (const auto& c : cases) {
    auto msg = BuildMessage(clock, c.h, "x");
    ASSERT_FALSE(msg) << c.want;
    EXPECT_EQ(msg.error().message, c.want);
    auto multi = BuildMessageWithAttachments(clock, c.h, "x", {});
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().message, c.want);
  }
  auto bad_type =
      BuildMessageWithAttachments(clock, {"n", "a@example.com", "b@example.com", "hi"}, "x",
                                  {{"f.txt", "text/plain\r\nX-Evil: 1", "data", false, ""}});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message, "附件类型无效");
}

TEST_F(BuildMessageTest, InlineLogoThenRegularAttachmentsInOrder) {
  // The inline logo is listed second but must come out inside the multipart/related part with the
  // HTML. The regular attachments follow in the mixed part, in their given order.
  std::vector<Attachment> atts = {
      {"first.cer", "application/x-x509-ca-cert", std::string(100, 'A'), false, ""},
      {"business-logo.png", "image/png", "PNGDATA", true, "business-logo"},
      {"second.txt", "text/plain", "two", false, ""},
  };
  auto msg = BuildMessageWithAttachments(
      clock, {"", "noreply@example.com", "user@example.org", "Subject"}, "<p>body</p>", atts);
  ASSERT_TRUE(msg) << msg.error().message;
  const std::string mixed = "MFA_BOUND_" + NanosHex();
  const std::string related = "MFA_REL_" + NanosHex();
  EXPECT_NE(msg->find("Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n\r\n"),
            std::string::npos);
  std::vector<std::string> order = {
      "--" + mixed + "\r\nContent-Type: multipart/related; boundary=\"" + related + "\"\r\n\r\n",
      "--" + related + "\r\nContent-Type: text/html; charset=UTF-8\r\n",
      "<p>body</p>\r\n",
      "--" + related +
          "\r\nContent-Type: image/png; name=\"business-logo.png\"\r\n"
          "Content-ID: <business-logo>\r\nContent-Disposition: inline; "
          "filename=\"business-logo.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "UE5HREFUQQ==\r\n",
      "--" + related + "--\r\n",
      "--" + mixed +
          "\r\nContent-Type: application/x-x509-ca-cert; name=\"first.cer\"\r\n"
          "Content-Disposition: attachment; filename=\"first.cer\"\r\n",
      "--" + mixed + "\r\nContent-Type: text/plain; name=\"second.txt\"\r\n",
      "dHdv\r\n--" + mixed + "--\r\n",
  };
  size_t pos = 0;
  // Each piece must appear after the end of the previous one. The final check proves that the
  // closing mixed boundary is the last thing in the message.
  for (const auto& piece : order) {
    size_t at = msg->find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece;
    pos = at + piece.size();
  }
  EXPECT_EQ(pos, msg->size());
}

TEST_F(BuildMessageTest, WithoutInlinePartsTheHtmlIsTheFirstMixedPart) {
  auto msg =
      BuildMessageWithAttachments(clock, {"", "noreply@example.com", "user@example.org", "S"}, "b",
                                  {{"a.txt", "text/plain", "x", false, ""}});
  ASSERT_TRUE(msg);
  // With no inline parts there is no related layer, and the HTML is the first part right after the
  // mixed header.
  EXPECT_EQ(msg->find("multipart/related"), std::string::npos);
  EXPECT_NE(msg->find("\r\n\r\n--MFA_BOUND_" + NanosHex() + "\r\nContent-Type: text/html"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::service::notify
