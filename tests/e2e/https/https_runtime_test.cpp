// The HTTPS listener switched, re-certified, moved and stopped through the settings API of the
// real server binary, with curl and the openssl command line as the TLS clients.
#include "config/config.hpp"
#include "jwt/jwt.hpp"
#include "support/curl_api.hpp"
#include "support/process.hpp"
#include "support/server_binary.hpp"
#include "support/test_database.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
bool Flag(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

class HttpsRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_TEST_CLUSTER();
    tdb_ = std::make_unique<TestDatabase>();
    secret_ = "e2e-" + config::GenerateStrongPassword();
    encrypt_key_ = config::GenerateStrongPassword();
    port_ = FreePort();
    dir_ = std::filesystem::temp_directory_path() / ("korvane-https-e2e-" + tdb_->Name());
    std::filesystem::create_directories(dir_);
    Start("HTTP server listening");
    const int64_t id =
        std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin' LIMIT 1"));
    token_ = *jwt::GenerateAccessToken(secret_, 30, {id, 1, "admin", "super_admin"});
  }

  void TearDown() override {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void Start(const std::string& ready_line) {
    server_ =
        StartServerBinary(*tdb_, {port_, secret_, encrypt_key_, "Init-" + secret_, {}}, ready_line);
    ASSERT_FALSE(HasFailure());
  }

  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s).value_or(-1), 0) << server_->Stderr();
    server_.reset();
  }

  ApiReply Api(const std::string& method, const std::string& path,
               const std::optional<json::value>& body = std::nullopt) {
    return CurlCall(method, "http://127.0.0.1:" + std::to_string(port_) + path, token_, body);
  }
  ApiReply Tls(int port, const std::string& path = "/health") {
    return CurlCall("GET", "https://127.0.0.1:" + std::to_string(port) + path, "", std::nullopt,
                    {"--cacert", (dir_ / "root.pem").string()});
  }

  // The leaf certificate the listener on `port` presents, as PEM, checked against the root.
  std::string Presented(int port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-CAfile",
                                  (dir_ / "root.pem").string(),
                                  "-verify_return_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process p(argv);
    if (p.Wait(20s) != std::optional<int>(0)) return "";
    const std::string out = p.Stdout();
    auto a = out.find("-----BEGIN CERTIFICATE-----");
    auto b = out.find("-----END CERTIFICATE-----");
    if (a == std::string::npos || b == std::string::npos) return "";
    return out.substr(a, b + 25 - a) + "\n";
  }
  std::string Write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::unique_ptr<Process> server_;
  std::string secret_, encrypt_key_, token_;
  int port_ = 0;
  std::filesystem::path dir_;
};

// The steps run in order on one server and build on each other: the root CA made early is the one
// every later TLS check trusts, and the listener moved to https2 is the one the import and restart
// steps expect.
TEST_F(HttpsRuntime, EnableReissueMoveImportAndRestartHttpsOnly) {
  // Nothing to serve yet: enabling is refused, the public CA download is closed.
  auto got = Api("GET", "/api/v1/settings/https");
  // Before any certificate exists, the settings report HTTPS as neither enabled nor running, so
  // enabling must fail with 400.
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_FALSE(Flag(got.body, "enabled"));
  EXPECT_FALSE(Flag(got.body, "running"));
  EXPECT_EQ(
      Api("POST", "/api/v1/settings/https", json::object{{"enabled", true}, {"confirm", true}})
          .status,
      400);
  EXPECT_EQ(Api("GET", "/api/v1/public/https/root-ca.pem").status, 404);

  // Root CA: the validity bounds, then a real one.
  struct Days {
    int days;
    int status;
  };
  // Checks the lifetime bounds: 364 and 36501 days are refused and 365 is accepted. The accepted
  // case comes last so that it produces the root that the rest of the test exports and trusts.
  for (const Days& d : {Days{364, 400}, Days{36501, 400}, Days{365, 200}}) {
    auto r = Api("POST", "/api/v1/settings/https/root-ca",
                 json::object{{"common_name", "Korvane Test Root"},
                              {"organization", "Korvane QA"},
                              {"valid_days", d.days}});
    EXPECT_EQ(r.status, d.status) << d.days << " " << r.text;
  }
  auto exported = Api("GET", "/api/v1/settings/https/export-ca");
  ASSERT_EQ(exported.status, 200);
  // root.pem must exist before the first Tls or Presented call, because both trust only this file.
  Write("root.pem", Str(exported.body, "root_cert_pem"));
  // Verifying the root against itself with -x509_strict checks that the export is a well-formed
  // self-signed CA certificate.
  RunPeer({"/usr/bin/openssl", "verify", "-x509_strict", "-CAfile", (dir_ / "root.pem").string(),
           (dir_ / "root.pem").string()});

  const int https1 = FreePort();
  auto issue = [&](int port) {
    return Api("POST", "/api/v1/settings/https/server-cert",
               json::object{{"domain", "127.0.0.1"},
                            {"dns_names", "localhost, 10.0.0.6"},
                            {"port", port},
                            {"valid_days", 30}});
  };
  auto issued = issue(https1);
  ASSERT_EQ(issued.status, 200) << issued.text;
  // 70000 is above the 16-bit port maximum of 65535, so issuing is refused with 400.
  EXPECT_EQ(issue(70000).status, 400);

  // The public download now serves the same root, as a file.
  auto download = CurlCall(
      "GET", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/public/https/root-ca.pem", "",
      std::nullopt, {"-D", (dir_ / "headers").string()});
  ASSERT_EQ(download.status, 200);
  // The server's body ends in exactly one newline. The stored root is trimmed of trailing newlines
  // and one is appended, so a file ending "-----\n\n" compares as "-----\n".
  EXPECT_EQ(download.text,
            Read("root.pem").substr(0, Read("root.pem").find_last_not_of("\n") + 1) + "\n");
  // The headers that curl wrote with -D must carry the download file name.
  EXPECT_NE(Read("headers").find("mfa-root-ca.pem"), std::string::npos);

  // Switching on needs the confirmation.
  EXPECT_EQ(Api("POST", "/api/v1/settings/https",
                json::object{{"enabled", true}, {"confirm", false}, {"port", https1}})
                .status,
            400);
  // With a root and a leaf stored, confirming the switch starts the listener at once, as the
  // running flag in the reply shows.
  auto on = Api("POST", "/api/v1/settings/https",
                json::object{{"enabled", true}, {"confirm", true}, {"port", https1}});
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_TRUE(Flag(on.body, "running"));
  EXPECT_EQ(Tls(https1).status, 200);
  // The HTTPS listener serves the same handler: /metrics with the requests counted.
  auto scraped = Tls(https1, "/metrics");
  EXPECT_EQ(scraped.status, 200);
  EXPECT_NE(scraped.text.find("korvane_http_requests_total{method=\"GET\",route=\"/health\""),
            std::string::npos)
      << scraped.text;
  const std::string first = Presented(https1);
  ASSERT_FALSE(first.empty());
  RunPeer({"/usr/bin/openssl", "verify", "-x509_strict", "-CAfile", (dir_ / "root.pem").string(),
           Write("first.pem", first)});
  // Old protocol versions are refused.
  EXPECT_TRUE(Presented(https1, {"-tls1_1"}).empty());
  // Switching off is refused once a certificate is stored.
  EXPECT_EQ(Api("POST", "/api/v1/settings/https", json::object{{"enabled", false}}).status, 400);

  // Re-issuing swaps the certificate in place while plain requests keep being answered.
  std::atomic<bool> done{false};
  std::atomic<int> plain_ok{0}, plain_bad{0};
  std::thread plain([&] {
    while (!done) {
      auto r = CurlCall("GET", "http://127.0.0.1:" + std::to_string(port_) + "/health");
      (r.status == 200 ? plain_ok : plain_bad)++;
    }
  });
  // Re-issuing on the same port must not restart the plain listener, and Presented must then see a
  // new leaf.
  ASSERT_EQ(issue(https1).status, 200);
  const std::string second = Presented(https1);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // A busy port: the move fails at once and the old listener keeps serving.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy_port = ntohs(addr.sin_port);
  auto moved = Api("POST", "/api/v1/settings/https",
                   json::object{{"enabled", true}, {"confirm", true}, {"port", busy_port}});
  // Moving onto an occupied port fails with 500 and an error text. The listener on https1 keeps
  // serving and the failure is kept in last_error.
  EXPECT_EQ(moved.status, 500) << moved.text;
  EXPECT_NE(Str(moved.body, "error").find("HTTPS 服务切换失败"), std::string::npos);
  EXPECT_EQ(Tls(https1).status, 200);
  got = Api("GET", "/api/v1/settings/https");
  EXPECT_TRUE(Flag(got.body, "running"));
  EXPECT_FALSE(Str(got.body, "last_error").empty());
  ::close(busy);

  // A free port: the listener moves and the old port closes.
  const int https2 = FreePort();
  // Moving to a free port returns 200 once the new listener accepts TLS.
  ASSERT_EQ(Api("POST", "/api/v1/settings/https",
                json::object{{"enabled", true}, {"confirm", true}, {"port", https2}})
                .status,
            200);
  EXPECT_EQ(Tls(https2).status, 200);
  // The pause gives the old listener time to close before it is probed.
  std::this_thread::sleep_for(1s);
  // Status 0 from curl means no answer at all on the old port.
  EXPECT_EQ(Tls(https1).status, 0) << "the old port still answers";
  // The plain poller stops only after both moves, so plain_bad covers every listener change.
  done = true;
  plain.join();
  EXPECT_GT(plain_ok.load(), 0);
  EXPECT_EQ(plain_bad.load(), 0);

  // The plain port is not an HTTPS port.
  auto same = Api("POST", "/api/v1/settings/https",
                  json::object{{"enabled", true}, {"confirm", true}, {"port", port_}});
  // The plain HTTP port is refused as an HTTPS port with 500 and a dedicated error text.
  EXPECT_EQ(same.status, 500);
  EXPECT_NE(Str(same.body, "error").find("不能与 HTTP 端口相同"), std::string::npos) << same.text;
  // Posting https2 again puts the settings back on the working port after the refused request,
  // before the import steps rely on it.
  ASSERT_EQ(Api("POST", "/api/v1/settings/https",
                json::object{{"enabled", true}, {"confirm", true}, {"port", https2}})
                .status,
            200);

  // An outside CA and a server certificate it issued, made with the openssl command line.
  const std::string d = dir_.string() + "/";
  // Makes an outside self-signed CA marked as critical CA:TRUE with certificate-signing key usage.
  RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
           "-subj", "/CN=QA Import CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", d + "ca.key", "-out", d + "ca.pem"});
  RunPeer({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
           "-keyout", d + "leaf.key", "-out", d + "leaf.csr"});
  Write("leaf.ext",
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n");
  // Signs the leaf with the outside CA. -CAcreateserial writes the serial file into dir_, which
  // TearDown removes.
  RunPeer({"/usr/bin/openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey",
           d + "ca.key", "-CAcreateserial", "-days", "30", "-extfile", d + "leaf.ext", "-out",
           d + "leaf.pem"});

  // Only a real CA is taken as the root: the leaf is refused, the CA accepted, and the answer
  // says that the running self-issued certificate does not come from it.
  auto not_ca = Api("POST", "/api/v1/settings/https/import-ca",
                    json::object{{"cert_pem", Read("leaf.pem")}, {"key_pem", Read("leaf.key")}});
  // The leaf lacks CA:TRUE, so it is refused as a root and the error names that constraint.
  EXPECT_EQ(not_ca.status, 400);
  EXPECT_NE(Str(not_ca.body, "error").find("CA:TRUE"), std::string::npos) << not_ca.text;
  auto ca = Api("POST", "/api/v1/settings/https/import-ca",
                json::object{{"cert_pem", Read("ca.pem")}, {"key_pem", Read("ca.key")}});
  ASSERT_EQ(ca.status, 200) << ca.text;
  // The running leaf was issued by the generated root, not by the imported CA, so the reply flags
  // it as outdated.
  EXPECT_TRUE(Flag(ca.body, "server_certificate_outdated"));

  // An imported certificate without a port keeps the listener where it is and is served at once.
  auto imported = Api("POST", "/api/v1/settings/https/import",
                      json::object{{"cert_pem", Read("leaf.pem")}, {"key_pem", Read("leaf.key")}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  // From here on, TLS clients must trust the outside CA, so it replaces root.pem.
  std::filesystem::copy_file(dir_ / "ca.pem", dir_ / "root.pem",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(Tls(https2).status, 200);
  // Presented returns the PEM block plus "\n", which matches the file openssl wrote for the leaf
  // byte for byte.
  EXPECT_EQ(Presented(https2), Read("leaf.pem"));
  // The public root download serves only a generated root, so imported mode answers 404.
  EXPECT_EQ(Api("GET", "/api/v1/public/https/root-ca.pem").status, 404) << "imported mode";
  got = Api("GET", "/api/v1/settings/https");
  EXPECT_EQ(Str(got.body, "mode"), "imported");
  EXPECT_EQ(got.body.at("port").as_int64(), https2);
  // The settings reply never echoes a private key.
  EXPECT_EQ(got.body.if_contains("key_pem"), nullptr);
  // Keys are stored sealed.
  EXPECT_EQ(tdb_->Query("SELECT count(*) FROM system_settings WHERE key LIKE 'https_%key_pem' "
                        "AND value LIKE '%PRIVATE KEY%'"),
            "0");

  // After a restart an installation on HTTPS serves HTTPS only.
  Stop();
  Start("web listener mode");
  EXPECT_EQ(Tls(https2).status, 200);
  EXPECT_EQ(CurlCall("GET", "http://127.0.0.1:" + std::to_string(port_) + "/health").status, 0);
}

// The installation's own root vouches only for the names it was made for: the serving
// certificate verifies under it with the openssl CLI, a certificate for an outside name is
// refused and the serving one stays; a root without any name carries a warning; only a super
// administrator may import a root.
TEST_F(HttpsRuntime, OwnRootIsLimitedToTheInstallationsNames) {
  // Without any name (and no HTTPS domain configured): no constraints, and a warning.
  auto open =
      Api("POST", "/api/v1/settings/https/root-ca",
          json::object{
              {"common_name", "Open Root"}, {"organization", "Korvane QA"}, {"valid_days", 365}});
  // Without domain, dns_names or ip_addresses, the root has no name constraints and the reply
  // carries a warning.
  ASSERT_EQ(open.status, 200) << open.text;
  EXPECT_FALSE(Flag(open.body, "name_constrained"));
  EXPECT_FALSE(Str(open.body, "warning").empty()) << open.text;
  auto refused = Api("POST", "/api/v1/settings/https/root-ca",
                     json::object{{"common_name", "Bad Root"},
                                  {"organization", "Korvane QA"},
                                  {"valid_days", 365},
                                  {"dns_names", "mfa.example.test, bad name"}});
  // A name containing a space makes the whole request fail with 400.
  EXPECT_EQ(refused.status, 400) << refused.text;

  // The constrained root covers the domain, the extra DNS name and 127.0.0.1.
  auto made = Api("POST", "/api/v1/settings/https/root-ca",
                  json::object{{"common_name", "Korvane Scoped Root"},
                               {"organization", "Korvane QA"},
                               {"valid_days", 365},
                               {"domain", "mfa.example.test"},
                               {"dns_names", "localhost"},
                               {"ip_addresses", "127.0.0.1"}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_TRUE(Flag(made.body, "name_constrained"));
  EXPECT_EQ(made.body.if_contains("warning"), nullptr) << made.text;
  Write("root.pem", Str(made.body, "root_cert_pem"));
  const std::string root_text =
      RunPeer({"/usr/bin/openssl", "x509", "-noout", "-text", "-in", (dir_ / "root.pem").string()});
  // The text dump must show a path length of 0, critical name constraints, both DNS names, and the
  // IP as a single-host /32 mask.
  for (auto needle : {"CA:TRUE, pathlen:0", "X509v3 Name Constraints: critical",
                      "DNS:mfa.example.test", "DNS:localhost", "IP:127.0.0.1/255.255.255.255"}) {
    EXPECT_NE(root_text.find(needle), std::string::npos) << needle << "\n" << root_text;
  }

  const int https = FreePort();
  // The lambda varies only the names; the port stays fixed, so every case targets the same
  // listener.
  auto issue = [&](const std::string& domain, const std::string& names) {
    return Api("POST", "/api/v1/settings/https/server-cert",
               json::object{
                   {"domain", domain}, {"dns_names", names}, {"port", https}, {"valid_days", 30}});
  };
  // Both the domain and each DNS name fall inside the root's constraints, so issuing succeeds.
  auto inside = issue("127.0.0.1", "localhost, mfa.example.test");
  ASSERT_EQ(inside.status, 200) << inside.text;
  ASSERT_EQ(Api("POST", "/api/v1/settings/https",
                json::object{{"enabled", true}, {"confirm", true}, {"port", https}})
                .status,
            200);
  const std::string served = Presented(https);
  ASSERT_FALSE(served.empty());
  // -purpose sslserver also checks that the served leaf is fit for TLS server use under the
  // constrained root.
  RunPeer({"/usr/bin/openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile",
           (dir_ / "root.pem").string(), Write("served.pem", served)});

  struct Outside {
    std::string domain, names, outside;
  };
  // Each case has one name outside the constraints: another domain, an IP outside the single
  // allowed host, an IP given as the domain, and a name that only begins with a permitted one. The
  // error must name that offending value.
  const Outside outside[] = {
      {"www.example.org", "localhost", "www.example.org"},
      {"mfa.example.test", "localhost, 10.9.9.9", "10.9.9.9"},
      {"10.9.9.9", "localhost", "10.9.9.9"},
      {"mfa.example.test", "mfa.example.test.evil.test", "mfa.example.test.evil.test"},
  };
  for (const auto& o : outside) {
    auto r = issue(o.domain, o.names);
    EXPECT_EQ(r.status, 400) << o.domain << " " << o.names << " " << r.text;
    EXPECT_NE(Str(r.body, "error").find(o.outside), std::string::npos) << r.text;
  }
  // A refused issue leaves the leaf being served unchanged.
  EXPECT_EQ(Presented(https), served) << "the serving certificate changed";
  auto got = Api("GET", "/api/v1/settings/https");
  // The stored HTTPS domain also stays at the last successful issue, 127.0.0.1.
  EXPECT_EQ(Str(got.body, "domain"), "127.0.0.1");

  // A root made now also covers the configured HTTPS domain.
  auto again = Api("POST", "/api/v1/settings/https/root-ca",
                   json::object{{"common_name", "Second Root"},
                                {"organization", "Korvane QA"},
                                {"valid_days", 365},
                                {"dns_names", "mfa.example.test"}});
  ASSERT_EQ(again.status, 200) << again.text;
  Write("second.pem", Str(again.body, "root_cert_pem"));
  EXPECT_NE(RunPeer({"/usr/bin/openssl", "x509", "-noout", "-ext", "nameConstraints", "-in",
                     (dir_ / "second.pem").string()})
                .find("IP:127.0.0.1/255.255.255.255"),
            std::string::npos);

  // Importing a root is for a super administrator only.
  const std::string d = dir_.string() + "/";
  RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
           "-subj", "/CN=QA Import CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", d + "ca.key", "-out", d + "ca.pem"});
  // The same CA and key pair is posted under both roles.
  const json::object import{{"cert_pem", Read("ca.pem")}, {"key_pem", Read("ca.key")}};
  const int64_t id =
      std::stoll(tdb_->Query("SELECT id FROM users WHERE username = 'admin' LIMIT 1"));
  // The token names the same user as token_ but with role "admin" instead of "super_admin".
  const std::string admin = *jwt::GenerateAccessToken(secret_, 30, {id, 1, "admin", "admin"});
  auto as_admin = CurlCall(
      "POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/settings/https/import-ca",
      admin, import);
  // The plain administrator gets 403, and the root source setting stays "generated".
  EXPECT_EQ(as_admin.status, 403) << as_admin.text;
  EXPECT_EQ(tdb_->Query("SELECT value FROM system_settings WHERE key = 'https_root_ca_source'"),
            "generated");
  // The same body succeeds with the super administrator token and switches the source to
  // "imported".
  auto as_super = Api("POST", "/api/v1/settings/https/import-ca", import);
  EXPECT_EQ(as_super.status, 200) << as_super.text;
  EXPECT_EQ(tdb_->Query("SELECT value FROM system_settings WHERE key = 'https_root_ca_source'"),
            "imported");
}

}  // namespace
}  // namespace korvane::testing
