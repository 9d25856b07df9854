/*
 * Exercises DKIM signing: simple body canonicalization, relaxed header canonicalization, assembly
 * of the signing data, header folding, end-to-end signing through ApplyDKIMSignature and
 * derivation of the public DNS record. Keys are generated with OpenSSL at run time, and the
 * 2048-bit RSA key is generated once and shared by every test that calls RsaPem. Signed output is
 * read back with Unfold and Tag, so each tag can be checked no matter where the header was folded.
 */
#include "service/notify/dkim.hpp"
#include "service/notify/codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <regex>

namespace korvane::service::notify {
namespace {

// Serializes key as PEM through a memory BIO. With pkcs8 set the output is PKCS#8 ("BEGIN PRIVATE
// KEY"); otherwise it is the traditional form, which for an RSA key is the "BEGIN RSA PRIVATE KEY"
// block that the key test asserts.
std::string KeyPem(EVP_PKEY* key, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into pem before BIO_free
  // releases it.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// The function-local static makes the slow 2048-bit generation run once, on first use; every later
// call returns the same PEM text.
const std::string& RsaPem() {
  static const std::string pem = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    std::string p = KeyPem(k, false);
    EVP_PKEY_free(k);
    return p;
  }();
  return pem;
}

// Computes SHA-256 of s and encodes it in Base64, which is the form of the bh= tag, so tests can
// compute the expected body hash without the code under test.
std::string Sha256B64(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return Base64Encode(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// The tag value of `tag` in an unfolded DKIM-Signature header.
std::string Tag(const std::string& header, const std::string& tag) {
  std::smatch m;
  // The tag name must follow the start of the header, a semicolon or a space. Without this,
  // searching for "h" would also match the end of "bh=". The value runs up to the next semicolon.
  std::regex re("(^|[; ])" + tag + "=([^;]*)");
  // The marker "<absent>" differs from every value the tests expect, so a missing tag fails an
  // equality check.
  if (!std::regex_search(header, m, re)) return "<absent>";
  return std::string(TrimSpace(m[2].str()));
}

// Replaces each CRLF followed by one space or tab with a single space, turning a folded header
// back into one line.
std::string Unfold(std::string s) { return std::regex_replace(s, std::regex("\r\n[ \t]"), " "); }

// Simple canonicalization always ends the body with exactly one CRLF. Trailing empty lines
// collapse, and bare LF and bare CR become CRLF. Inner white space is kept, and an empty body
// becomes a lone CRLF.
TEST(DKIMCanonicalization, Body) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\r\n"},
      {"\r\n\r\n", "\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\r\n\r\n\r\n\r\n", "a\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"  a  \r\n", "  a  \r\n"},  // simple keeps white space
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeBodySimple(c.in), c.want) << c.in;
  // These hash checks show that bh cannot tell apart bodies that differ only in trailing empty
  // lines or in line-ending style.
  EXPECT_EQ(Sha256B64(CanonicalizeBodySimple("x\r\n\r\n\r\n\r\n")),
            Sha256B64(CanonicalizeBodySimple("x\r\n")));
  EXPECT_EQ(Sha256B64(CanonicalizeBodySimple("x\ny\n")),
            Sha256B64(CanonicalizeBodySimple("x\r\ny\r\n")));
}

// Relaxed form lowercases the name and drops white space around the colon. Runs of spaces or tabs
// in the value become one space, and leading and trailing white space is removed. A line without a
// colon passes through unchanged.
TEST(DKIMCanonicalization, HeaderRelaxed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Subject:   Hello    World ", "subject:Hello World"},
      {"FROM : a@b", "from:a@b"},
      {"X-Tab:\tone\t\ttwo", "x-tab:one two"},
      {"no colon here", "no colon here"},
      {"Empty:", "empty:"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeHeaderRelaxed(c.in), c.want) << c.in;
}

TEST(DKIMSigningData, ListedFieldsInOrderLaterDuplicateWinsAbsentSkipped) {
  std::string headers =
      "Subject: first\r\nFrom: a@example.com\r\nX-Other: no\r\nSubject:  second\r\nTo: b@c";
  // Fields come out in h= order, not message order. Of the two Subject fields, the later one
  // ("second") is used, and the absent "date" adds no line. The DKIM-Signature value with its
  // empty b= comes last, with no trailing CRLF.
  std::string got = BuildDKIMSigningData(headers, {"from", "to", "subject", "date"}, "v=1; b=");
  EXPECT_EQ(got, "from:a@example.com\r\nto:b@c\r\nsubject:second\r\ndkim-signature:v=1; b=");
}

TEST(DKIMFolding, ShortStaysAndLongFoldsWithoutChangingRelaxedForm) {
  EXPECT_EQ(FoldDKIMHeader("DKIM-Signature: v=1; a=rsa-sha256"),
            "DKIM-Signature: v=1; a=rsa-sha256");
  std::string header =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; d=example.com; "
      "s=mfa; q=dns/txt; t=1700000000; h=" +
      std::string(kDKIMSignedHeaders) + "; bh=" + std::string(44, 'B') +
      "; b=" + std::string(344, 'S');
  std::string folded = FoldDKIMHeader(header);
  // Everything up to the signature value keeps its relaxed form; the value itself may carry
  // folding white space, which verifiers ignore.
  std::string relaxed = CanonicalizeHeaderRelaxed(Unfold(folded));
  std::string want = CanonicalizeHeaderRelaxed(header);
  // b indexes the first character after the last "; b=", so the prefix comparison covers every tag
  // before the signature value.
  size_t b = want.rfind("; b=") + 4;
  EXPECT_EQ(relaxed.substr(0, b), want.substr(0, b));
  // Fold points inside the b= value leave spaces after unfolding; these are stripped before
  // comparing.
  EXPECT_EQ(std::regex_replace(relaxed.substr(b), std::regex(" "), ""), want.substr(b));
  std::vector<std::string> lines;
  std::regex crlf("\r\n");
  // Submatch -1 yields the text between CRLFs, so each element is one physical line of the folded
  // header.
  for (std::sregex_token_iterator it(folded.begin(), folded.end(), crlf, -1), end; it != end;
       ++it) {
    lines.push_back(*it);
  }
  // The expected layout is: the first line through d=, then s/q/t together, then h and bh on lines
  // of their own, then signature chunks of at most 73 characters each.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("d=example.com;")) << lines[0];
  EXPECT_EQ(lines[1], " s=mfa; q=dns/txt; t=1700000000;");
  EXPECT_EQ(lines[2], " h=" + std::string(kDKIMSignedHeaders) + ";");
  EXPECT_EQ(lines[3], " bh=" + std::string(44, 'B') + ";");
  for (size_t i = 4; i < lines.size(); ++i) EXPECT_LE(lines[i].size(), 73u) << lines[i];
}

class DKIMSignTest : public ::testing::Test {
 protected:
  // The clock is fixed at 1'700'000'000 seconds so that t= is predictable. The message ends with
  // two empty lines after the body, which the bh check relies on.
  ManualClock clock{TimePoint(std::chrono::seconds(1'700'000'000))};
  std::string message =
      "From: <ops@mail.example.com>\r\nTo: <u@example.org>\r\nSubject: Hi\r\n"
      "MIME-Version: 1.0\r\n\r\nbody line\r\n\r\n\r\n";
  config::EmailConfig Cfg(std::string domain, std::string selector, std::string key) {
    config::EmailConfig c;
    c.DKIMEnabled = true;
    c.DKIMDomain = std::move(domain);
    c.DKIMSelector = std::move(selector);
    c.DKIMPrivateKey = std::move(key);
    return c;
  }
};

TEST_F(DKIMSignTest, HeaderFirstWithFixedTagsAndBodyHash) {
  // The domain " example.com " is trimmed, and the empty selector yields "mfa", as the tag checks
  // below show.
  auto out = ApplyDKIMSignature(message, Cfg(" example.com ", "", RsaPem()), "ops@x.org", clock);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple;"));
  size_t from = out->find("\r\nFrom: ");
  ASSERT_NE(from, std::string::npos);
  // The signature is prepended: everything after its closing CRLF is the original message, byte
  // for byte.
  EXPECT_EQ(out->substr(from + 2), message);
  std::string header = Unfold(out->substr(0, from));
  EXPECT_EQ(Tag(header, "d"), "example.com");
  EXPECT_EQ(Tag(header, "s"), "mfa");
  EXPECT_EQ(Tag(header, "q"), "dns/txt");
  EXPECT_EQ(Tag(header, "t"), "1700000000");
  EXPECT_EQ(Tag(header, "h"), std::string(kDKIMSignedHeaders));
  // Only "body line\r\n" is hashed, because canonicalization drops the two trailing empty lines.
  EXPECT_EQ(Tag(header, "bh"), Sha256B64("body line\r\n"));
  // The optional tags x, i, l and z are never emitted.
  for (const char* absent : {"x", "i", "l", "z"}) EXPECT_EQ(Tag(header, absent), "<absent>");
  std::regex order(R"(v=1; a=rsa-sha256; c=relaxed/simple; d=[^;]+; s=[^;]+; q=dns/txt; )"
                   R"(t=\d+; h=[^;]+; bh=[^;]+; b=.+)");
  EXPECT_TRUE(std::regex_search(header, order)) << header;
}

TEST_F(DKIMSignTest, DomainFallsBackToSenderAndFailuresAreReported) {
  // With no domain configured, d= is taken from the part of the trimmed sender after '@'.
  auto from_sender =
      ApplyDKIMSignature(message, Cfg("", "sel", RsaPem()), " ops@mail.example.com ", clock);
  ASSERT_TRUE(from_sender) << from_sender.error().message;
  std::string header = Unfold(from_sender->substr(0, from_sender->find("\r\nFrom:")));
  EXPECT_EQ(Tag(header, "d"), "mail.example.com");
  EXPECT_EQ(Tag(header, "s"), "sel");

  // The EC key is written as PKCS#8 so that it parses as PEM and fails only on its key type.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string ec_pem = KeyPem(ec, true);
  EVP_PKEY_free(ec);
  struct Case {
    std::string name;
    config::EmailConfig cfg;
    std::string sender, msg, want;
  } cases[] = {
      {"sender without at", Cfg("", "", RsaPem()), "nobody", message, "DKIM 域名或私钥未配置"},
      {"blank key", Cfg("example.com", "", "  \n"), "a@b.c", message, "DKIM 域名或私钥未配置"},
      {"no pem", Cfg("example.com", "", "just text"), "a@b.c", message, "无效的 DKIM 私钥"},
      {"ec key", Cfg("example.com", "", ec_pem), "a@b.c", message, "DKIM 私钥必须是 RSA"},
      {"no separator", Cfg("example.com", "", RsaPem()), "a@b.c", "From: a@b.c\r\nTo: x",
       "邮件格式无效"},
  };
  // Each case must fail with its exact message: a sender without '@' and no domain, a
  // whitespace-only key, text with no PEM block, a non-RSA key, and a message with no blank line
  // between headers and body.
  for (const auto& c : cases) {
    auto r = ApplyDKIMSignature(c.msg, c.cfg, c.sender, clock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(DKIMKeys, Pkcs1AndPkcs8AndPublicRecord) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  std::string pkcs1 = KeyPem(k, false);
  std::string pkcs8 = KeyPem(k, true);
  EVP_PKEY_free(k);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  // The PKCS#1 and PKCS#8 forms of one key must give the same record value. The record name is
  // selector._domainkey.domain, built after trimming both parts.
  auto r1 = DKIMPublicRecord(" example.com ", " mfa ", pkcs1);
  auto r8 = DKIMPublicRecord("example.com", "mfa", pkcs8);
  ASSERT_TRUE(r1) << r1.error().message;
  ASSERT_TRUE(r8) << r8.error().message;
  EXPECT_EQ(r1->name, "mfa._domainkey.example.com");
  EXPECT_TRUE(r1->value.starts_with("v=DKIM1; k=rsa; p=MIIB")) << r1->value;
  EXPECT_EQ(r1->value, r8->value);
  // A relabelled block still parses: only the content counts.
  std::string relabelled = std::regex_replace(pkcs1, std::regex("RSA PRIVATE KEY"), "KEY");
  EXPECT_TRUE(ParseRSAPrivateKey(relabelled));
  // Text with no PEM block yields an error rather than a record.
  EXPECT_FALSE(DKIMPublicRecord("example.com", "mfa", "garbage"));
}

}  // namespace
}  // namespace korvane::service::notify
