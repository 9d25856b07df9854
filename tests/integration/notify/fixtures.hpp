#pragma once
// Shared pieces of the notify integration tests: a scratch folder, a throwaway CA with a server
// certificate for localhost and 127.0.0.1, the aiosmtpd peer and the mail inspector.
#include "peer_process.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// ca.pem, ca.der, server.pem, server.key in a scratch folder; created once per process.
struct TestCA {
  std::string dir, ca_pem, ca_der_path, server_cert, server_key;
  std::string ca_der;  // the CA certificate's DER bytes
};
const TestCA* GetTestCA();

struct SmtpPeerOptions {
  std::string mode = "plain";  // plain, starttls, require-starttls, implicit
  std::string host = "127.0.0.1";
  std::string user;
  std::string password;
  std::string quirk = "none";  // none, no-ehlo, fail-quit
};

class SmtpPeer {
 public:
  explicit SmtpPeer(const SmtpPeerOptions& opts);
  int port() const { return port_; }
  // Messages stored so far (1.eml, 2.eml, ...).
  std::vector<std::string> Messages() const;
  std::optional<boost::json::object> Envelope(size_t index) const;  // 1-based
  bool AuthAttempted() const;
  std::string dir() const { return outdir_.path().string(); }
  void Stop() { proc_->Stop(); }

 private:
  ScratchDir outdir_;
  std::unique_ptr<PeerProcess> proc_;
  int port_ = 0;
};

// The JSON summary of inspect_mail.py; with a DKIM record, also "dkim": true/false.
std::optional<boost::json::object> InspectMail(const std::string& eml,
                                               const std::string& dkim_name = "",
                                               const std::string& dkim_value = "");

std::string Str(const boost::json::object& o, const char* key);

}  // namespace korvane::testing
