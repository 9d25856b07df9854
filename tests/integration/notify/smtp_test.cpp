/*
 * Exercises EmailSender, SmtpDeliver, DeliveryMode, DKIM signing and the notify Service's mail
 * builders against SmtpPeer, an aiosmtpd peer that stores each message and its envelope as files.
 * Each test starts its own peers in plain, STARTTLS, required-STARTTLS or implicit-TLS mode, with
 * an optional login and quirks. TestOptions trusts the shared throwaway CA from GetTestCA, whose
 * server certificate names localhost and 127.0.0.1. Results are checked from two sides: the
 * envelope JSON records the SMTP dialogue as the peer saw it, and InspectMail parses the stored
 * .eml to report headers, MIME parts, defects and, when given a record, DKIM verification.
 */
#include "fixtures.hpp"
#include "service/notify/codec.hpp"
#include "service/notify/dkim.hpp"
#include "service/notify/email_sender.hpp"
#include "service/notify/service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>

namespace korvane::service::notify {
namespace {

using korvane::testing::InspectMail;
using korvane::testing::SmtpPeer;
using korvane::testing::SmtpPeerOptions;
using korvane::testing::Str;
using namespace std::chrono_literals;

// A non-ASCII FromName makes every message carry an encoded From header. TLS, login and DKIM stay
// at their defaults unless a test sets them.
std::shared_ptr<config::EmailConfig> Cfg(const std::string& host, int port) {
  auto c = std::make_shared<config::EmailConfig>();
  c->SMTPHost = host;
  c->SMTPPort = port;
  c->FromName = "安全中心";
  c->FromAddress = "noreply@mail.example.com";
  return c;
}

// The short timeouts make a stuck peer fail the test quickly. ca_file stays empty when the CA
// could not be made, and SetUp then fails the test anyway.
SmtpOptions TestOptions() {
  SmtpOptions o;
  o.connect_timeout = 5s;
  o.command_timeout = 10s;
  o.total_timeout = 30s;
  const auto* ca = korvane::testing::GetTestCA();
  if (ca != nullptr) o.ca_file = ca->ca_pem;
  return o;
}

// Lower-case hex of SHA-256, the same form in which InspectMail reports each part's "sha256".
std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// mail_options holds the MAIL FROM parameters the peer received. at() throws when the key is
// missing.
bool HasOption(const boost::json::object& env, const std::string& opt) {
  for (const auto& v : env.at("mail_options").as_array()) {
    if (v.is_string() && v.as_string() == opt) return true;
  }
  return false;
}

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(korvane::testing::GetTestCA(), nullptr) << "could not create the test CA";
  }
  const logger::Logger& log = logger::L();
};

TEST_F(SmtpTest, PlainDeliveryWithEncodedHeadersAndDotStuffing) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  EmailSender sender(Cfg("127.0.0.1", peer.port()), TestOptions());
  // Several lines start with '.', and the last line is a lone '.'; unescaped, that line would end
  // DATA early. The stored body must still hold exactly the dots written here, with each bare '\n'
  // turned into CRLF.
  const std::string body = "<p>正文 body</p>\n.leading dot line\n..two dots\n.";
  auto sent = sender.Send(log, "user@example.org", "MFA 验证码 – test", body);
  ASSERT_TRUE(sent) << sent.error().message;
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  auto env = peer.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_EQ(Str(*env, "mail_from"), "noreply@mail.example.com");
  EXPECT_EQ(env->at("rcpt_tos").as_array().at(0).as_string(), "user@example.org");
  EXPECT_EQ(Str(*env, "helo"), "localhost");
  EXPECT_FALSE(env->at("tls").as_bool());
  // The UTF-8 subject and body go out with both BODY=8BITMIME and SMTPUTF8 on MAIL FROM.
  EXPECT_TRUE(HasOption(*env, "BODY=8BITMIME"));
  EXPECT_TRUE(HasOption(*env, "SMTPUTF8"));
  auto mail = InspectMail(msgs[0]);
  ASSERT_TRUE(mail);
  EXPECT_EQ(Str(*mail, "subject"), "MFA 验证码 – test");
  EXPECT_EQ(Str(*mail, "from_display"), "安全中心");
  EXPECT_EQ(Str(*mail, "from_address"), "noreply@mail.example.com");
  // The Message-ID domain is expected to be the domain of FromAddress; compare ".example.net" when
  // the login is the sender.
  EXPECT_TRUE(Str(*mail, "message_id").ends_with(".mail.example.com>"));
  EXPECT_TRUE(mail->at("date_ok").as_bool());
  EXPECT_EQ(Str(*mail, "content_type"), "text/html");
  // The DATA block ends the message with CRLF before its final dot.
  EXPECT_EQ(Str(*mail, "html"), "<p>正文 body</p>\r\n.leading dot line\r\n..two dots\r\n.\r\n");
  EXPECT_TRUE(mail->at("defects").as_array().empty()) << boost::json::serialize(*mail);
}

TEST_F(SmtpTest, OpportunisticStartTlsUpgrades) {
  // The host is "localhost" so that it matches the certificate. UseTLS is off, yet tls must be
  // true: STARTTLS is used whenever it is offered.
  SmtpPeer peer({.mode = "starttls"});
  ASSERT_GT(peer.port(), 0);
  EmailSender sender(Cfg("localhost", peer.port()), TestOptions());
  ASSERT_TRUE(sender.Send(log, "user@example.org", "s", "b"));
  auto env = peer.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("tls").as_bool());
}

TEST_F(SmtpTest, RequiredStartTlsAuthenticatesOverTls) {
  SmtpPeer peer({.mode = "require-starttls", .user = "mailer", .password = "s3cret"});
  ASSERT_GT(peer.port(), 0);
  auto cfg = Cfg("localhost", peer.port());
  cfg->UseTLS = true;
  cfg->SMTPUser = "mailer";
  cfg->SMTPPassword = "s3cret";
  EmailSender sender(cfg, TestOptions());
  auto sent = sender.Send(log, "user@example.org", "s", "b");
  ASSERT_TRUE(sent) << sent.error().message;
  auto env = peer.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("tls").as_bool());
  EXPECT_TRUE(env->at("authenticated").as_bool());
  // auth.log records the mechanism and the result of each AUTH attempt: one PLAIN login that
  // succeeded.
  EXPECT_EQ(korvane::testing::ReadFile(peer.dir() + "/auth.log"), "PLAIN True\n");

  cfg->SMTPPassword = "wrong";
  auto refused = EmailSender(cfg, TestOptions()).Send(log, "user@example.org", "s", "b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("SMTP 认证失败: 535")) << refused.error().message;
  // After the 535 refusal the peer still holds only the first message.
  EXPECT_EQ(peer.Messages().size(), 1u);
}

TEST_F(SmtpTest, ImplicitTlsStartsWithHandshake) {
  SmtpPeer peer({.mode = "implicit", .user = "mailer", .password = "pw"});
  ASSERT_GT(peer.port(), 0);
  // SmtpDeliver is called directly with implicit_tls, so the TLS handshake comes before any SMTP
  // greeting. The message is passed already formatted as headers, a blank line and the body.
  auto ok = SmtpDeliver(
      SmtpMode::implicit_tls, "localhost", peer.port(), PlainAuth{"mailer", "pw", "localhost"},
      {"a@example.com", "b@example.org", "Subject: x\r\n\r\nbody"}, TestOptions(), log);
  ASSERT_TRUE(ok) << ok.error().message;
  auto env = peer.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("tls").as_bool());
  EXPECT_TRUE(env->at("authenticated").as_bool());

  // A plain client against the TLS port gets no greeting it can read.
  SmtpOptions quick = TestOptions();
  quick.command_timeout = 1s;
  // The client waits for a plain greeting but receives nothing it can parse, and it gives up
  // within the 1 s command timeout.
  auto plain = SmtpDeliver(SmtpMode::starttls_required, "localhost", peer.port(), std::nullopt,
                           {"a@example.com", "b@example.org", "x\r\n\r\ny"}, quick, log);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message.starts_with("创建 SMTP 客户端失败: ")) << plain.error().message;
}

// With TLS on, port 465 means implicit TLS and any other port means STARTTLS required. With TLS
// off, delivery is opportunistic even on 465.
TEST_F(SmtpTest, DeliveryModeFollowsTlsSwitchAndPort) {
  struct Case {
    bool tls;
    int port;
    SmtpMode want;
  } cases[] = {{true, 465, SmtpMode::implicit_tls},
               {true, 587, SmtpMode::starttls_required},
               {true, 25, SmtpMode::starttls_required},
               {false, 465, SmtpMode::opportunistic},
               {false, 25, SmtpMode::opportunistic}};
  for (const auto& c : cases) {
    config::EmailConfig cfg;
    cfg.UseTLS = c.tls;
    cfg.SMTPPort = c.port;
    EXPECT_EQ(DeliveryMode(cfg), c.want) << c.tls << " " << c.port;
  }
}

TEST_F(SmtpTest, TlsFailuresStopBeforeAnythingIsSent) {
  SmtpPeer plain_peer({});
  SmtpPeer tls_peer({.mode = "starttls"});
  SmtpPeer other_ip({.mode = "starttls", .host = "127.0.0.2"});
  ASSERT_GT(plain_peer.port(), 0);
  ASSERT_GT(tls_peer.port(), 0);
  ASSERT_GT(other_ip.port(), 0);
  SmtpOptions system_roots = TestOptions();
  // Without ca_file the throwaway CA is not trusted, which gives the "certificate verify failed"
  // case.
  system_roots.ca_file.clear();
  struct Case {
    std::string name, host;
    int port;
    SmtpOptions opts;
    std::string want_prefix;
  } cases[] = {
      {"no STARTTLS offered", "127.0.0.1", plain_peer.port(), TestOptions(),
       "SMTP 服务器不支持 STARTTLS，请改用 465 端口或关闭 TLS"},
      {"untrusted CA", "localhost", tls_peer.port(), system_roots,
       "STARTTLS 升级失败: tls: certificate verify failed"},
      {"name mismatch", "127.0.0.2", other_ip.port(), TestOptions(),
       "STARTTLS 升级失败: tls: certificate verify failed"},
      {"connection refused", "127.0.0.1", 1, TestOptions(), "SMTP 连接失败: dial tcp 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg(c.host, c.port);
    cfg->UseTLS = true;
    auto r = EmailSender(cfg, c.opts).Send(log, "user@example.org", "s", "b");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.want_prefix))
        << c.name << ": " << r.error().message;
  }
  // None of the TLS failures let a message reach any peer.
  EXPECT_TRUE(plain_peer.Messages().empty());
  EXPECT_TRUE(tls_peer.Messages().empty());
  EXPECT_TRUE(other_ip.Messages().empty());
}

TEST_F(SmtpTest, CredentialsOnlyOverTlsOrToLocalhost) {
  // A remote host (127.0.0.2 is not one of the local names) without STARTTLS: refused before
  // the password leaves the process.
  SmtpPeer remote({.host = "127.0.0.2", .user = "sender@example.net", .password = "pw"});
  ASSERT_GT(remote.port(), 0);
  auto cfg = Cfg("127.0.0.2", remote.port());
  cfg->SMTPUser = "sender@example.net";
  cfg->SMTPPassword = "pw";
  auto r = EmailSender(cfg, TestOptions()).Send(log, "user@example.org", "s", "b");
  ASSERT_FALSE(r);
  // The refusal must come before AUTH: the peer sees no attempt and stores no mail.
  EXPECT_EQ(r.error().message, "unencrypted connection");
  EXPECT_FALSE(remote.AuthAttempted());
  EXPECT_TRUE(remote.Messages().empty());

  // The same against the loopback name authenticates in the clear; with FromAddress empty the
  // login is the sender everywhere.
  SmtpPeer local({.user = "sender@example.net", .password = "pw"});
  ASSERT_GT(local.port(), 0);
  cfg = Cfg("127.0.0.1", local.port());
  cfg->SMTPUser = "sender@example.net";
  cfg->SMTPPassword = "pw";
  // With FromAddress empty, the login must appear as MAIL FROM and in the From header, and the
  // Message-ID takes its domain.
  cfg->FromAddress = "";
  cfg->FromName = "Korvane Ops";
  auto ok = EmailSender(cfg, TestOptions()).Send(log, "user@example.org", "s", "b");
  ASSERT_TRUE(ok) << ok.error().message;
  auto env = local.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->at("authenticated").as_bool());
  EXPECT_FALSE(env->at("tls").as_bool());
  EXPECT_EQ(Str(*env, "mail_from"), "sender@example.net");
  auto mail = InspectMail(local.Messages().at(0));
  ASSERT_TRUE(mail);
  EXPECT_EQ(Str(*mail, "from"), "Korvane Ops <sender@example.net>");
  EXPECT_TRUE(Str(*mail, "message_id").ends_with(".example.net>"));

  // A user configured but no AUTH advertised: nothing is sent.
  SmtpPeer no_auth({});
  ASSERT_GT(no_auth.port(), 0);
  cfg = Cfg("127.0.0.1", no_auth.port());
  // A user without a password is still refused when the server offers no AUTH.
  cfg->SMTPUser = "u";
  auto refused = EmailSender(cfg, TestOptions()).Send(log, "user@example.org", "s", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "smtp: server doesn't support AUTH");
  EXPECT_TRUE(no_auth.Messages().empty());
}

// CRLF in the recipient would add an RCPT command, and CRLF in the subject would add a Bcc header.
// Both are refused, and no message reaches the peer.
TEST_F(SmtpTest, InvalidAddressesAndHeadersAreRefusedBeforeConnecting) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  auto cfg = Cfg("127.0.0.1", peer.port());
  EmailSender sender(cfg, TestOptions());
  struct Case {
    std::string to, subject, want;
  } cases[] = {
      {"", "s", "收件人地址为空"},
      {"user@example.org>\r\nRCPT TO:<evil@example.org", "s", "收件人地址无效"},
      {"user@example.org", "s\r\nBcc: evil@example.org", "邮件头包含非法字符"},
  };
  for (const auto& c : cases) {
    auto r = sender.Send(log, c.to, c.subject, "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  auto no_from = Cfg("127.0.0.1", peer.port());
  // A FromAddress of only blanks counts as empty.
  no_from->FromAddress = " ";
  EXPECT_EQ(
      EmailSender(no_from, TestOptions()).Send(log, "u@example.org", "s", "b").error().message,
      "发件人地址为空");
  // A null config gives its own error instead of a crash.
  EXPECT_EQ(EmailSender(nullptr).Send(log, "u@example.org", "s", "b").error().message,
            "邮件配置为空");
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(SmtpTest, SilentServerIsBoundedByTimeouts) {
  // Binding port 0 makes the kernel pick a free port, which getsockname then reads back.
  // Connections complete in the listen backlog, but no greeting ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // connections complete in the backlog; nobody ever answers
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SmtpOptions opts = TestOptions();
  opts.command_timeout = 500ms;
  struct Case {
    bool tls;
    int port;
    std::string want;
  } cases[] = {
      {false, ntohs(addr.sin_port), "read: i/o timeout"},
      {true, ntohs(addr.sin_port), "创建 SMTP 客户端失败: read: i/o timeout"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg("127.0.0.1", c.port);
    cfg->UseTLS = c.tls;
    auto start = std::chrono::steady_clock::now();
    auto r = EmailSender(cfg, opts).Send(log, "user@example.org", "s", "b");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_LT(took, 5s);
  }
  // The command timeout is now far above the total timeout. Finishing under 5 s therefore shows
  // that the 700 ms total deadline ends the send.
  opts.command_timeout = 10s;
  opts.total_timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto r = EmailSender(Cfg("127.0.0.1", ntohs(addr.sin_port)), opts)
               .Send(log, "user@example.org", "s", "b");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the whole send is bounded";
  ::close(fd);
}

TEST_F(SmtpTest, AttachmentsArriveInOrderWithInlineLogoFirst) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  // The fourth field marks logo.png as inline and the fifth gives its content id, which the HTML
  // refers to as cid:logo. The PNG signature's CR, LF and the 0xfe bytes check that binary data
  // survives encoding.
  std::vector<Attachment> atts = {
      {"report.csv", "text/csv", "a,b\n1,2\n", false, ""},
      {"logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01'),
       true, "logo"},
      {"blob.bin", "application/octet-stream", std::string(1000, '\xfe'), false, ""},
  };
  auto sent =
      EmailSender(Cfg("127.0.0.1", peer.port()), TestOptions())
          .SendWithAttachments(log, "user@example.org", "附件", "<img src=\"cid:logo\">", atts);
  ASSERT_TRUE(sent) << sent.error().message;
  auto mail = InspectMail(peer.Messages().at(0));
  ASSERT_TRUE(mail);
  EXPECT_EQ(Str(*mail, "subject"), "附件");
  const auto& parts = mail->at("parts").as_array();
  std::vector<std::string> types;
  for (const auto& p : parts) types.push_back(std::string(p.as_object().at("type").as_string()));
  // The inline image sits in multipart/related right after the HTML. The other attachments follow
  // in multipart/mixed, in the order they were given.
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/related", "text/html",
                                             "image/png", "text/csv", "application/octet-stream"}));
  EXPECT_EQ(Str(parts[3].as_object(), "content_id"), "<logo>");
  EXPECT_EQ(Str(parts[3].as_object(), "disposition"), "inline");
  EXPECT_EQ(Str(parts[3].as_object(), "sha256"), Sha256Hex(atts[1].Data));
  EXPECT_EQ(Str(parts[4].as_object(), "filename"), "report.csv");
  EXPECT_EQ(Str(parts[4].as_object(), "disposition"), "attachment");
  EXPECT_EQ(Str(parts[5].as_object(), "sha256"), Sha256Hex(atts[2].Data));
  EXPECT_EQ(Str(*mail, "html"), "<img src=\"cid:logo\">");
  EXPECT_TRUE(mail->at("defects").as_array().empty()) << boost::json::serialize(*mail);
}

// Produces an unencrypted PKCS#8 PEM of a fresh 2048-bit RSA key.
std::string NewRsaPem() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(k);
  return pem;
}

TEST_F(SmtpTest, DkimSignaturesVerifyAfterTransportAndTamperingFails) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  auto cfg = Cfg("127.0.0.1", peer.port());
  cfg->DKIMEnabled = true;
  cfg->DKIMDomain = "mail.example.com";
  // The selector is left empty while the public record is made for "mfa". The signatures verify
  // against that record only if an empty selector falls back to "mfa".
  cfg->DKIMSelector = "";
  cfg->DKIMPrivateKey = NewRsaPem();
  auto record = DKIMPublicRecord("mail.example.com", "mfa", cfg->DKIMPrivateKey);
  ASSERT_TRUE(record) << record.error().message;
  EmailSender sender(cfg, TestOptions());
  std::string long_body;
  for (int i = 0; i < 40; ++i) long_body += "<p>第 " + std::to_string(i) + " 行 line .</p>\n";
  // The body ends in blank lines, which DKIM body canonicalisation has to handle. The second
  // message is multipart, so both message forms are signed.
  ASSERT_TRUE(sender.Send(log, "user@example.org", "DKIM 测试 subject", long_body + "\n\n\n"));
  ASSERT_TRUE(sender.SendWithAttachments(log, "user@example.org", "multipart", "<p>x</p>",
                                         {{"a.txt", "text/plain", "hello", false, ""}}));
  auto msgs = peer.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    auto mail = InspectMail(m, record->name, record->value);
    ASSERT_TRUE(mail) << m;
    EXPECT_TRUE(mail->at("dkim").as_bool()) << m;
  }
  // Change one character of the body: the signature no longer verifies.
  std::string raw = korvane::testing::ReadFile(msgs[0]);
  // The search starts after the blank line that ends the headers, so only the body changes: one
  // "line" becomes "Line".
  size_t at = raw.find("line", raw.find("\r\n\r\n"));
  ASSERT_NE(at, std::string::npos);
  raw[at] = 'L';
  std::string tampered = peer.dir() + "/tampered.eml";
  korvane::testing::WriteFile(tampered, raw);
  auto bad = InspectMail(tampered, record->name, record->value);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->at("dkim").as_bool());

  // A broken key stops the send with the signing error.
  cfg->DKIMPrivateKey = "not a key";
  auto r = EmailSender(cfg, TestOptions()).Send(log, "user@example.org", "s", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "DKIM 签名失败: 无效的 DKIM 私钥");
  // The signing error stops the send; no third message arrives.
  EXPECT_EQ(peer.Messages().size(), 2u);
}

// The logo given as a data URI becomes the inline part business-logo.png, and the CA's DER bytes
// produce both a .mobileconfig profile and a .cer file. The logo's bytes must equal png, compared
// by hash.
TEST_F(SmtpTest, BindInvitationWithProfileCertificateAndLogo) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  const auto* ca = korvane::testing::GetTestCA();
  auto cfg = Cfg("127.0.0.1", peer.port());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes";
  Service svc(
      EmailSetup{cfg, std::make_shared<EmailSender>(cfg, TestOptions()), "Acme Security\nTel 123",
                 "data:image/png;base64,iVBORw0KGgpsb2dvLWJ5dGVz"},
      SmsSetup{});
  BindLinkAppConfig apps;
  apps.IncludeInEmail = true;
  apps.IOS = AppDownloadOption{"Authenticator", "https://apps.example/ios",
                               "data:image/png;base64,QQ==", "iPhone / iOS"};
  auto sent = svc.SendBindLink("alice@example.org", "alice", "https://mfa.example/totp/bind?t=abc",
                               "Acme & Sons", ca->ca_der, &apps, "bilingual");
  ASSERT_TRUE(sent) << sent.error().message;
  auto mail = InspectMail(peer.Messages().at(0));
  ASSERT_TRUE(mail);
  EXPECT_EQ(Str(*mail, "subject"), "【Acme & Sons】请完成 MFA 绑定 / Complete your MFA enrollment");
  const auto& parts = mail->at("parts").as_array();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(Str(parts[1].as_object(), "type"), "multipart/related");
  EXPECT_EQ(Str(parts[3].as_object(), "filename"), "business-logo.png");
  EXPECT_EQ(Str(parts[3].as_object(), "content_id"), "<business-logo>");
  EXPECT_EQ(Str(parts[3].as_object(), "sha256"), Sha256Hex(png));
  EXPECT_EQ(Str(parts[4].as_object(), "filename"), "mfa-root-ca.mobileconfig");
  EXPECT_EQ(Str(parts[4].as_object(), "type"), "application/x-apple-aspen-config");
  EXPECT_EQ(Str(parts[5].as_object(), "filename"), "mfa-root-ca.cer");
  EXPECT_EQ(Str(parts[5].as_object(), "sha256"), Sha256Hex(ca->ca_der));
  const auto& plist = mail->at("plist").as_object();
  EXPECT_EQ(Str(plist, "display_name"), "Acme & Sons CA 公钥");
  // "Acme & Sons" is lower-cased and each blank and '&' becomes '-', giving "acme---sons".
  EXPECT_EQ(Str(plist, "identifier"), "acme---sons.ca-profile");
  EXPECT_EQ(Str(plist, "inner_identifier"), "acme---sons.ca");
  EXPECT_EQ(Str(plist, "inner_type"), "com.apple.security.root");
  EXPECT_EQ(Str(plist, "cert_sha256"), Sha256Hex(ca->ca_der));
  // The profile and its inner certificate payload carry different UUIDs.
  EXPECT_TRUE(plist.at("uuids_differ").as_bool());
  std::string html = Str(*mail, "html");
  EXPECT_NE(html.find("src=\"cid:business-logo\""), std::string::npos);
  // The business name is HTML-escaped in the logo's alt text, and the card's newline becomes <br>.
  EXPECT_NE(html.find("Acme &amp; Sons Logo"), std::string::npos);
  EXPECT_NE(html.find("Acme Security<br>Tel 123"), std::string::npos);
  EXPECT_NE(html.find("推荐认证 App 下载"), std::string::npos);
  EXPECT_NE(html.find("Recommended Authenticator Apps"), std::string::npos);
  EXPECT_NE(html.find("mfa-root-ca.cer"), std::string::npos);
  // In the "bilingual" form the Chinese section comes before the English one.
  EXPECT_LT(html.find("MFA 多因素认证绑定"), html.find("MFA Enrollment"));
}

TEST_F(SmtpTest, PlainInvitationVerificationCodeAndAlertAndSwap) {
  SmtpPeer first({});
  SmtpPeer second({});
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  auto cfg = Cfg("127.0.0.1", first.port());
  Service svc(EmailSetup{cfg, std::make_shared<EmailSender>(cfg, TestOptions()), "Card A",
                         "https://cdn.example/a.png"},
              SmsSetup{});
  ASSERT_TRUE(svc.SendBindLink("a@example.org", "alice", "https://x/b", "Acme", std::nullopt,
                               nullptr, "fr"));
  ASSERT_TRUE(svc.SendVerifyCodeEmail("a@example.org", "alice", "135790"));
  auto cfg2 = Cfg("127.0.0.1", second.port());
  // ReplaceEmail swaps the config, the sender and the card together, so the alert must go to the
  // second peer with "Card B" only.
  svc.ReplaceEmail(
      EmailSetup{cfg2, std::make_shared<EmailSender>(cfg2, TestOptions()), "Card B", ""});
  ASSERT_TRUE(svc.SendAlert("a@example.org", "MFA 认证找回", "<html><body><p>x</p></body></html>"));

  auto msgs = first.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  auto invite = InspectMail(msgs[0]);
  ASSERT_TRUE(invite);
  EXPECT_EQ(Str(*invite, "subject"), "【Acme】请完成 MFA 绑定");
  EXPECT_EQ(Str(*invite, "content_type"), "text/html") << "no attachments: a plain HTML message";
  EXPECT_NE(Str(*invite, "html").find("src=\"https://cdn.example/a.png\""), std::string::npos);
  auto code = InspectMail(msgs[1]);
  ASSERT_TRUE(code);
  EXPECT_EQ(Str(*code, "subject"), "MFA 验证码");
  EXPECT_NE(Str(*code, "html").find(">135790<"), std::string::npos);
  EXPECT_NE(Str(*code, "html").find("Card A"), std::string::npos);

  ASSERT_EQ(second.Messages().size(), 1u);
  auto alert = InspectMail(second.Messages()[0]);
  ASSERT_TRUE(alert);
  std::string html = Str(*alert, "html");
  EXPECT_NE(html.find("Card B"), std::string::npos);
  EXPECT_EQ(html.find("Card A"), std::string::npos) << "card and sender are swapped together";
  // The card is placed inside the body, before the closing </body> of the given HTML.
  EXPECT_LT(html.find("Card B"), html.find("</body>"));
}

// Collects every log line as text. The mutex guards text_ between Write calls and Text.
class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
  }
  void Flush() override {}
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(SmtpTest, HeloFallbackAndFailingQuitAfterAcceptance) {
  // The no-ehlo peer makes the sender fall back to HELO, after which no MAIL FROM extensions may
  // be used.
  SmtpPeer helo_only({.quirk = "no-ehlo"});
  ASSERT_GT(helo_only.port(), 0);
  auto sent = EmailSender(Cfg("127.0.0.1", helo_only.port()), TestOptions())
                  .Send(log, "user@example.org", "s", "b");
  ASSERT_TRUE(sent) << sent.error().message;
  auto env = helo_only.Envelope(1);
  ASSERT_TRUE(env);
  EXPECT_EQ(Str(*env, "helo"), "localhost");
  EXPECT_TRUE(env->at("mail_options").as_array().empty()) << "no extensions after HELO";

  // The fail-quit peer answers QUIT with an error after it has stored the message. The send must
  // still succeed, and a warning must be logged.
  SmtpPeer bad_quit({.quirk = "fail-quit"});
  ASSERT_GT(bad_quit.port(), 0);
  auto sink = std::make_shared<CaptureSink>();
  logger::Logger captured(logger::Level::debug, logger::Format::json, sink);
  auto done = EmailSender(Cfg("127.0.0.1", bad_quit.port()), TestOptions())
                  .Send(captured, "user@example.org", "s", "b");
  EXPECT_TRUE(done) << "the server already accepted the message";
  EXPECT_EQ(bad_quit.Messages().size(), 1u);
  std::string lines = sink->Text();
  EXPECT_NE(lines.find("\"level\":\"warn\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("smtp quit failed"), std::string::npos) << lines;
  EXPECT_NE(lines.find("451 4.3.0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("smtp send completed"), std::string::npos) << lines;
}

// Both app links become QR images in the HTML. Each image is decoded back to text with zbarimg and
// must yield the iOS and then the Android URL.
TEST_F(SmtpTest, InvitationQrCodesDecodeToTheDownloadUrls) {
  SmtpPeer peer({});
  ASSERT_GT(peer.port(), 0);
  auto cfg = Cfg("127.0.0.1", peer.port());
  Service svc(EmailSetup{cfg, std::make_shared<EmailSender>(cfg, TestOptions()), "", ""},
              SmsSetup{});
  BindLinkAppConfig apps;
  apps.IncludeInEmail = true;
  apps.IOS = AppDownloadOption{"Auth iOS", "https://apps.example/ios/app?id=1", "", "iPhone / iOS"};
  apps.Android = AppDownloadOption{"Auth Android", "https://apps.example/android", "", "Android"};
  ASSERT_TRUE(svc.SendBindLink("a@example.org", "alice", "https://x/b", "Acme", std::nullopt, &apps,
                               "en-US"));
  auto mail = InspectMail(peer.Messages().at(0));
  ASSERT_TRUE(mail);
  std::string html = Str(*mail, "html");
  // Only the QR images are 160 wide, and the app icons are left empty here, so the matches are the
  // QR codes in document order.
  std::regex img(R"re(<img src="data:image/png;base64,([A-Za-z0-9+/=]+)" width="160")re");
  std::vector<std::string> decoded;
  int n = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), img), end; it != end; ++it) {
    auto png = Base64Decode((*it)[1].str());
    ASSERT_TRUE(png);
    std::string path = peer.dir() + "/qr" + std::to_string(++n) + ".png";
    korvane::testing::WriteFile(path, *png);
    // --raw prints only the decoded payload, and the text up to the first newline is kept.
    auto text = korvane::testing::RunCommand({"/usr/bin/zbarimg", "--quiet", "--raw", path}, 30s);
    ASSERT_TRUE(text) << "zbarimg could not read " << path;
    decoded.push_back(text->substr(0, text->find('\n')));
  }
  EXPECT_EQ(decoded, (std::vector<std::string>{"https://apps.example/ios/app?id=1",
                                               "https://apps.example/android"}));
  EXPECT_NE(html.find("Scan to download"), std::string::npos);
}

}  // namespace
}  // namespace korvane::service::notify
