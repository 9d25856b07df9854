#include "tlsutil/certs.hpp"
#include "support/process.hpp"
#include "tlsutil/pem.hpp"
#include "tlsutil/summary_json.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::tlsutil {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scratch directory with the openssl command line tool as the independent checker.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs openssl; returns exit status and combined output.
  std::pair<int, std::string> OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testing::Process p(std::move(args));
    auto st = p.Wait(60s);
    EXPECT_TRUE(st.has_value());
    return {st.value_or(-1), p.Stdout() + p.Stderr()};
  }

  fs::path dir_;
};

TEST_F(CertsTest, RootAndServerCertificatesPassStrictVerification) {
  auto root = GenerateRootCA("Korvane Root CA", "Korvane", 0).value();
  EXPECT_EQ(root.KeyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(root.Summary.Subject, "CN=Korvane Root CA,O=Korvane");
  EXPECT_EQ(root.Summary.Issuer, root.Summary.Subject);
  EXPECT_EQ(root.Summary.NotAfter - root.Summary.NotBefore, 24h * 3650 + 5min);
  EXPECT_TRUE(root.Summary.DNSNames.empty());

  auto server = GenerateServerCertificate(root.CertPEM, root.KeyPEM, "mfa.example.com",
                                          {"mfa.example.com", "  ", " alt.example.com ", ""},
                                          {"192.0.2.10", "not-an-ip", " 2001:db8::1 "}, 0)
                    .value();
  EXPECT_EQ(server.Summary.DNSNames,
            (std::vector<std::string>{"mfa.example.com", "alt.example.com"}));
  EXPECT_EQ(server.Summary.Subject, "CN=mfa.example.com,O=Korvane");
  EXPECT_EQ(server.Summary.Issuer, "CN=Korvane Root CA,O=Korvane");
  EXPECT_EQ(server.Summary.NotAfter - server.Summary.NotBefore, 24h * 825 + 5min);
  // The chain is the new certificate followed by the root, as given.
  auto root_at = server.CertPEM.find(root.CertPEM);
  EXPECT_NE(root_at, std::string::npos);
  EXPECT_EQ(server.CertPEM.substr(root_at), root.CertPEM);

  auto root_path = Write("root.pem", root.CertPEM);
  auto chain_path = Write("chain.pem", server.CertPEM);
  auto [rc1, out1] = OpenSSL({"verify", "-x509_strict", "-CAfile", root_path, root_path});
  EXPECT_EQ(rc1, 0) << out1;
  auto [rc2, out2] = OpenSSL(
      {"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", root_path, chain_path});
  EXPECT_EQ(rc2, 0) << out2;

  auto [rc3, root_text] = OpenSSL({"x509", "-noout", "-text", "-in", root_path});
  ASSERT_EQ(rc3, 0);
  for (auto needle : {"CA:TRUE", "Digital Signature, Certificate Sign, CRL Sign",
                      "Subject: O = Korvane, CN = Korvane Root CA", "Public-Key: (2048 bit)"}) {
    EXPECT_NE(root_text.find(needle), std::string::npos) << needle << "\n" << root_text;
  }
  auto [rc4, leaf_text] = OpenSSL({"x509", "-noout", "-text", "-in", chain_path});
  ASSERT_EQ(rc4, 0);
  for (auto needle :
       {"CA:FALSE", "Digital Signature, Key Encipherment", "TLS Web Server Authentication",
        "DNS:mfa.example.com, DNS:alt.example.com, IP Address:192.0.2.10, "
        "IP Address:2001:DB8:0:0:0:0:0:1",
        "Issuer: O = Korvane, CN = Korvane Root CA"}) {
    EXPECT_NE(leaf_text.find(needle), std::string::npos) << needle << "\n" << leaf_text;
  }
  EXPECT_EQ(leaf_text.find("Client Authentication"), std::string::npos);

  // The generated key belongs to the generated certificate.
  EXPECT_TRUE(ValidateKeyPair(server.CertPEM, server.KeyPEM).has_value());
  auto [rc5, out5] = OpenSSL({"rsa", "-check", "-noout", "-in", Write("k.pem", server.KeyPEM)});
  EXPECT_EQ(rc5, 0) << out5;
}

TEST_F(CertsTest, ForeignRootWithPKCS8Key) {
  auto [rc, out] = OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            (dir_ / "root.key").string(), "-out", (dir_ / "root.pem").string(),
                            "-subj", "/O=Acme/O=Acme Labs/CN=Acme Root", "-days", "30", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"});
  ASSERT_EQ(rc, 0) << out;
  auto root_key = Read("root.key");
  ASSERT_NE(root_key.find("BEGIN PRIVATE KEY"), std::string::npos);
  auto server =
      GenerateServerCertificate(Read("root.pem"), root_key, "10.0.0.5", {}, {"10.0.0.5"}, 7);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  EXPECT_EQ(server->Summary.DNSNames, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(server->Summary.Subject, "CN=10.0.0.5,O=Acme Labs,O=Acme");
  EXPECT_EQ(server->Summary.NotAfter - server->Summary.NotBefore, 24h * 7 + 5min);
  auto [vrc, vout] = OpenSSL({"verify", "-x509_strict", "-CAfile", (dir_ / "root.pem").string(),
                              Write("chain.pem", server->CertPEM)});
  EXPECT_EQ(vrc, 0) << vout;
  EXPECT_TRUE(ValidateKeyPair(Read("root.pem"), root_key).has_value());
}

TEST_F(CertsTest, GenerationErrors) {
  auto root = GenerateRootCA("Root", "", 1).value();
  EXPECT_EQ(root.Summary.Subject, "CN=Root,O=");
  auto other = GenerateRootCA("Other", "X", 1).value();
  struct Case {
    std::string cert, key, cn, error;
  };
  const Case cases[] = {
      {root.CertPEM, root.KeyPEM, "", "证书域名不能为空"},
      {"garbage", root.KeyPEM, "a", "解析根证书失败: 证书 PEM 格式无效"},
      {root.KeyPEM, root.KeyPEM, "a", "解析根证书失败: 证书 PEM 格式无效"},
      {root.CertPEM, "garbage", "a", "根证书私钥 PEM 格式无效"},
      {root.CertPEM, EncodePem("RSA PRIVATE KEY", "not a key"), "a",
       "解析根证书私钥失败: 不支持的私钥格式"},
      {root.CertPEM, other.KeyPEM, "a", "doesn't match"},
  };
  for (const auto& c : cases) {
    auto r = GenerateServerCertificate(c.cert, c.key, c.cn, {}, {}, 1);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  auto r = GenerateRootCA("", "Org", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "根证书名称不能为空");
}

TEST_F(CertsTest, KeyPairValidation) {
  auto root = GenerateRootCA("Root", "Org", 1).value();
  auto other = GenerateRootCA("Other", "Org", 1).value();
  auto [rc, out] = OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", (dir_ / "ec.key").string(), "-out",
                            (dir_ / "ec.pem").string(), "-subj", "/CN=ec", "-days", "1"});
  ASSERT_EQ(rc, 0) << out;
  auto [rc2, out2] = OpenSSL(
      {"pkey", "-in", Write("root.key", root.KeyPEM), "-out", (dir_ / "root8.key").string()});
  ASSERT_EQ(rc2, 0) << out2;
  auto pkcs8 = Read("root8.key");
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);

  struct Case {
    std::string cert, key, error;  // error "" = accepted
  };
  const Case cases[] = {
      {root.CertPEM, root.KeyPEM, ""},
      {"\n\n  " + root.CertPEM + "\n", "  " + root.KeyPEM, ""},
      {root.CertPEM, pkcs8, ""},
      {root.CertPEM, other.KeyPEM, "证书和私钥不匹配"},
      {Read("ec.pem"), Read("ec.key"), "当前仅支持 RSA 证书"},
      {root.CertPEM, Read("ec.key"), "证书和私钥类型不匹配"},
      {"", root.KeyPEM, "证书 PEM 格式无效"},
      {root.CertPEM, "", "私钥 PEM 格式无效"},
      {root.CertPEM, EncodePem("EC PRIVATE KEY", "junk"), "解析私钥失败: 不支持的私钥格式"},
      {EncodePem("CERTIFICATE", "junk"), root.KeyPEM, "x509: "},
  };
  for (const auto& c : cases) {
    auto r = ValidateKeyPair(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->Subject, "CN=Root,O=Org");
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
}

TEST_F(CertsTest, NonASCIIAndLongNames) {
  auto root = GenerateRootCA("研发中心根证书", "科文", 1).value();
  EXPECT_EQ(root.Summary.Subject, "CN=研发中心根证书,O=科文");
  const std::string long_cn = std::string(70, 'a') + ".example.com";
  auto server = GenerateServerCertificate(root.CertPEM, root.KeyPEM, long_cn, {}, {}, 1).value();
  EXPECT_EQ(server.Summary.DNSNames, std::vector<std::string>{long_cn});
  EXPECT_EQ(server.Summary.Subject, "CN=" + long_cn + ",O=科文");
  auto [rc, out] = OpenSSL(
      {"verify", "-CAfile", Write("root.pem", root.CertPEM), Write("chain.pem", server.CertPEM)});
  EXPECT_EQ(rc, 0) << out;
  // Host names must be ASCII in a certificate.
  EXPECT_FALSE(GenerateServerCertificate(root.CertPEM, root.KeyPEM, "例子.中国", {}, {}, 1));
}

// The root's constraints as the openssl verifier applies them: what the toolkit lets through
// verifies, what it refuses would have failed verification had it been issued anyway.
TEST_F(CertsTest, RootNameConstraintsBindEveryIssuedName) {
  auto scope = MakeNameScope({" MFA.Example.test ", "*.corp.example.test", "mfa.example.test", "",
                              "127.0.0.1", "::1", "127.0.0.1"})
                   .value();
  EXPECT_EQ(scope.dns, (std::vector<std::string>{"mfa.example.test", "corp.example.test"}));
  EXPECT_EQ(scope.ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto bad = MakeNameScope({"ok.example.test", "evil.example.test/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "无效的域名: evil.example.test/x");

  auto root = GenerateRootCA("Scoped Root", "Korvane", 1, scope).value();
  EXPECT_TRUE(HasCriticalNameConstraints(root.CertPEM));
  const auto root_path = Write("root.pem", root.CertPEM);
  auto [rc, text] = OpenSSL({"x509", "-noout", "-text", "-in", root_path});
  ASSERT_EQ(rc, 0) << text;
  for (auto needle : {"X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                      "X509v3 Name Constraints: critical", "DNS:mfa.example.test",
                      "DNS:corp.example.test", "IP:127.0.0.1/255.255.255.255",
                      "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << "\n" << text;
  }

  struct Case {
    std::string cn;
    std::vector<std::string> dns, ips;
    bool permitted;
  };
  const Case cases[] = {
      {"mfa.example.test", {}, {"127.0.0.1"}, true},
      {"vpn.corp.example.test", {"MFA.example.test"}, {"::1"}, true},
      {"127.0.0.1", {}, {"127.0.0.1"}, true},  // the address is repeated as a DNS name
      {"mfa.example.test.evil.test", {}, {}, false},
      {"xmfa.example.test", {}, {}, false},
      {"mfa.example.test", {"other.example.test"}, {}, false},
      {"mfa.example.test", {}, {"127.0.0.2"}, false},
      {"mfa.example.test", {}, {"::2"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> checked = c.dns;
    checked.push_back(c.cn);
    auto allowed = CheckNamesPermitted(root.CertPEM, checked, c.ips);
    EXPECT_EQ(allowed.has_value(), c.permitted) << c.cn;
    // Issued regardless: the verifier must agree with the check.
    auto leaf = GenerateServerCertificate(root.CertPEM, root.KeyPEM, c.cn, c.dns, c.ips, 1);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message;
    EXPECT_EQ(VerifyServerChain(leaf->CertPEM, root.CertPEM).has_value(), c.permitted) << c.cn;
    auto [vrc, vout] =
        OpenSSL({"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", root_path,
                 Write("leaf" + std::to_string(++n) + ".pem", leaf->CertPEM)});
    EXPECT_EQ(vrc == 0, c.permitted) << c.cn << "\n" << vout;
    if (!c.permitted) {
      EXPECT_NE(vout.find("subtree violation"), std::string::npos) << vout;
    }
  }
  auto outside = CheckNamesPermitted(root.CertPEM, {"mfa.example.test", "www.example.org"}, {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "名称 www.example.org 不在根证书允许的范围内");

  // Host names only: every address is outside. No name at all: no constraints, and anything
  // may be issued (the caller decides what such a root is good for).
  auto hosts =
      GenerateRootCA("Hosts", "Korvane", 1, MakeNameScope({"mfa.example.test"}).value()).value();
  EXPECT_FALSE(CheckNamesPermitted(hosts.CertPEM, {"mfa.example.test"}, {"10.0.0.1"}));
  auto open = GenerateRootCA("Open", "Korvane", 1).value();
  EXPECT_FALSE(HasCriticalNameConstraints(open.CertPEM));
  EXPECT_TRUE(CheckNamesPermitted(open.CertPEM, {"anything.example.org"}, {"10.0.0.1"}));
  auto [orc, open_text] =
      OpenSSL({"x509", "-noout", "-text", "-in", Write("open.pem", open.CertPEM)});
  EXPECT_NE(open_text.find("CA:TRUE, pathlen:0"), std::string::npos) << open_text;
  EXPECT_EQ(open_text.find("Name Constraints"), std::string::npos) << open_text;
}

TEST(Pem, FirstBlockOnly) {
  auto text = "junk\n" + EncodePem("A", "first") + EncodePem("B", "second");
  auto b = DecodeFirstPem(text).value();
  EXPECT_EQ(b.type, "A");
  EXPECT_EQ(b.der, "first");
  EXPECT_FALSE(DecodeFirstPem("-----BEGIN A-----\nZm9v\n-----END B-----\n").has_value());
  EXPECT_FALSE(DecodeFirstPem("").has_value());
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
}

TEST(Summary, JsonKeysAndOmittedNames) {
  CertificateSummary s{"CN=a,O=b",
                       "CN=r",
                       TimePoint(std::chrono::seconds(1700000000)),
                       TimePoint(std::chrono::seconds(1700086400)),
                       {}};
  EXPECT_EQ(boost::json::serialize(ToJson(s)),
            R"({"subject":"CN=a,O=b","issuer":"CN=r","not_before":"2023-11-14T22:13:20Z",)"
            R"("not_after":"2023-11-15T22:13:20Z"})");
  s.DNSNames = {"a", "b"};
  EXPECT_EQ(boost::json::serialize(ToJson(s).at("dns_names")), R"(["a","b"])");
}

}  // namespace
}  // namespace korvane::tlsutil
