/*
 * Test helpers for the notification integration tests: a temporary directory removed on
 * destruction, whole-file read and write, a test CA built once per process, and wrappers around
 * Python helper scripts. GetTestCA uses the openssl CLI to make a CA and a server certificate for
 * localhost and 127.0.0.1. SmtpPeer passes that server certificate to a Python SMTP peer in every
 * mode but plain. The peer leaves N.eml and N.json files and an auth.log in its output folder,
 * which Messages, Envelope and AuthAttempted read back. InspectMail runs a second script on a
 * saved message and parses the JSON it prints.
 */
#include "fixtures.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace korvane::testing {

using namespace std::chrono_literals;

// mkdtemp fills in the XXXXXX in place and creates the folder; if it fails, path_ stays empty, and
// the destructor then removes nothing.
ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-notify-XXXXXX").string();
  if (char* made = ::mkdtemp(tmpl.data())) path_ = made;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// If the file cannot be opened, nothing is inserted and the result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The function-local statics are initialised once per process, and that initialisation is
// thread-safe. If any openssl step fails, the empty optional is kept and every later call returns
// nullptr without trying again.
const TestCA* GetTestCA() {
  static ScratchDir dir;
  static std::optional<TestCA> ca = []() -> std::optional<TestCA> {
    TestCA c;
    c.dir = dir.path().string();
    c.ca_pem = dir / "ca.pem";
    c.ca_der_path = dir / "ca.der";
    c.server_cert = dir / "server.pem";
    c.server_key = dir / "server.key";
    std::string key = dir / "ca.key";
    std::string csr = dir / "server.csr";
    std::string ext = dir / "ext.cnf";
    WriteFile(ext,
              "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
    // In order: a self-signed CA valid for two days, the server key and CSR, the CA-signed server
    // certificate with those extensions, and a DER copy of the CA certificate.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
         "-out", c.ca_pem, "-days", "2", "-subj", "/CN=Notify Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.server_key,
         "-out", csr, "-subj", "/CN=localhost"},
        {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", c.ca_pem, "-CAkey", key,
         "-CAcreateserial", "-out", c.server_cert, "-days", "2", "-extfile", ext},
        {"/usr/bin/openssl", "x509", "-in", c.ca_pem, "-outform", "DER", "-out", c.ca_der_path},
    };
    for (const auto& step : steps) {
      if (!RunCommand(step, 60s)) return std::nullopt;
    }
    c.ca_der = ReadFile(c.ca_der_path);
    return c;
  }();
  return ca ? &*ca : nullptr;
}

SmtpPeer::SmtpPeer(const SmtpPeerOptions& opts) {
  std::vector<std::string> argv = {kPython,         NotifyTestDir() + "/smtp_peer.py",
                                   "--outdir",      outdir_.path().string(),
                                   "--mode",        opts.mode,
                                   "--host",        opts.host,
                                   "--quirk",       opts.quirk,
                                   "--max-seconds", "90"};
  if (opts.mode != "plain") {
    const TestCA* ca = GetTestCA();
    // Without a CA the constructor returns before starting the peer, so proc_ stays null.
    if (ca == nullptr) return;
    argv.insert(argv.end(), {"--cert", ca->server_cert, "--key", ca->server_key});
  }
  if (!opts.user.empty())
    argv.insert(argv.end(), {"--user", opts.user, "--password", opts.password});
  proc_ = std::make_unique<PeerProcess>(argv);
  port_ = proc_->ReadPort();
}

std::vector<std::string> SmtpPeer::Messages() const {
  std::vector<std::string> out;
  // Messages are numbered from 1, and the scan stops at the first number with no file.
  for (int i = 1;; ++i) {
    auto p = outdir_.path() / (std::to_string(i) + ".eml");
    if (!std::filesystem::exists(p)) break;
    out.push_back(p.string());
  }
  return out;
}

// Uses the same 1-based numbering as Messages. Returns nullopt for a missing file, a parse error
// or JSON that is not an object.
std::optional<boost::json::object> SmtpPeer::Envelope(size_t index) const {
  auto p = outdir_.path() / (std::to_string(index) + ".json");
  if (!std::filesystem::exists(p)) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(ReadFile(p.string()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

bool SmtpPeer::AuthAttempted() const {
  return std::filesystem::exists(outdir_.path() / "auth.log");
}

std::optional<boost::json::object> InspectMail(const std::string& eml, const std::string& dkim_name,
                                               const std::string& dkim_value) {
  std::vector<std::string> argv = {kPython, NotifyTestDir() + "/inspect_mail.py", eml};
  // The DKIM arguments are passed only when a name is given.
  if (!dkim_name.empty()) {
    argv.insert(argv.end(), {"--dkim-name", dkim_name, "--dkim-value", dkim_value});
  }
  auto out = RunCommand(argv, 30s);
  if (!out) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*out, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// Returns an empty string when the key is missing or its value is not a string.
std::string Str(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace korvane::testing
