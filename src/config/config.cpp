/*
 * Builds the process configuration from a YAML file and the environment, writes configuration
 * files back, and checks the result before start-up. Load reads the file into a default Config
 * through ParseInto and the Section helper, then ApplyEnvironment lays the environment variables
 * over it, so the environment always wins. GenerateDefaultConfig serialises a fresh Config through
 * ToYAML, while SaveDatabaseSettings edits only the database section of an existing file; both
 * hand the text to WriteFilePrivately. Problems, Warnings and Validate inspect a loaded Config,
 * and DatabaseConfig turns its section into libpq connection parameters.
 */
#include "config/config.hpp"

#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::config {
namespace {

// Decimal integer that must parse completely ("12abc" does not).
bool ParseInt(std::string_view text, int& out) {
  // from_chars does not accept a leading '+', so it is stripped first; "-7" still parses, and a
  // value beyond int such as "99999999999" gives an out-of-range error, returns false and leaves
  // out unchanged.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" becomes empty here and is refused.
  if (text.empty()) return false;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  out = value;
  return true;
}

// A variable that is set but empty counts as unset, so "DB_PASSWORD=" cannot blank a password
// taken from the file.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void EnvString(const char* name, std::string& target) {
  if (const char* v = Env(name)) target = v;
}
void EnvInt(const char* name, int& target) {
  // A value that does not parse completely is ignored and the target keeps its file or default
  // value.
  if (const char* v = Env(name)) ParseInt(v, target);
}
// Comma-separated, items trimmed, empty items dropped.
void EnvList(const char* name, std::vector<std::string>& target) {
  const char* v = Env(name);
  if (v == nullptr) return;
  // The list is cleared only once the variable is set, so a value of " , " yields an empty list
  // rather than the file's list.
  target.clear();
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) target.push_back(item.substr(b, e - b + 1));
  }
}
void EnvBool(const char* name, bool& target) {
  // Only the exact texts "true" and "1" give true; any other set value, such as "TRUE" or "yes",
  // gives false.
  if (const char* v = Env(name)) target = std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0;
}

// One section of the file. A value of the wrong type is reported with its setting name, so the
// operator learns which line to fix ("server.port: bad conversion").
struct Section {
  YAML::Node node;
  const char* name;

  // A section that is missing or is not a mapping is skipped silently, leaving every field of it
  // at its default.
  explicit operator bool() const { return node && node.IsMap(); }

  template <class T>
  void Read(const char* key, T& target) const {
    YAML::Node n = node[key];
    // A missing key or one written without a value ("port:") keeps the current value instead of
    // failing.
    if (!n || n.IsNull()) return;
    try {
      target = n.as<T>();
    } catch (const YAML::Exception& e) {
      // The rethrown exception keeps the original mark, so the message still points at the line
      // and column of the bad value.
      throw YAML::Exception(e.mark, std::string(name) + "." + key + ": " + e.msg);
    }
  }

  void ReadList(const char* key, std::vector<std::string>& target) const {
    YAML::Node n = node[key];
    if (!n || n.IsNull()) return;
    // Items are gathered in a local vector so that the target is replaced only after every item
    // has converted.
    std::vector<std::string> items;
    if (n.IsSequence()) {
      for (const auto& item : n) items.push_back(Scalar(item, key));
    } else {
      items.push_back(Scalar(n, key));
    }
    target = std::move(items);
  }

  // Shared by ReadList and the encrypt key map so that each conversion error carries the same
  // "section.key" prefix.
  std::string Scalar(const YAML::Node& n, const char* key) const {
    try {
      return n.as<std::string>();
    } catch (const YAML::Exception& e) {
      throw YAML::Exception(e.mark, std::string(name) + "." + key + ": " + e.msg);
    }
  }
};

void ParseInto(const std::string& text, Config& c) {
  // Syntax errors throw a YAML::Exception subclass here, which Load turns into an Invalid error.
  YAML::Node root = YAML::Load(text);
  // An empty file, or one holding only comments, loads as a null node and keeps every default.
  if (!root || root.IsNull()) return;
  if (!root.IsMap())
    throw YAML::Exception(YAML::Mark::null_mark(), "configuration must be a mapping");
  if (Section s{root["server"], "server"}) {
    s.Read("host", c.Server.Host);
    s.Read("port", c.Server.Port);
    s.Read("mode", c.Server.Mode);
    s.Read("base_url", c.Server.BaseURL);
    s.Read("https_enabled", c.Server.HTTPSEnabled);
    s.Read("https_port", c.Server.HTTPSPort);
    s.ReadList("trusted_proxies", c.Server.TrustedProxies);
    s.Read("max_connections", c.Server.MaxConnections);
    s.Read("max_connections_per_ip", c.Server.MaxConnectionsPerIP);
    s.ReadList("metrics_allow", c.Server.MetricsAllow);
  }
  if (Section s{root["database"], "database"}) {
    s.Read("host", c.Database.Host);
    s.Read("port", c.Database.Port);
    s.Read("name", c.Database.Name);
    s.Read("user", c.Database.User);
    s.Read("password", c.Database.Password);
    s.Read("sslmode", c.Database.SSLMode);
    s.Read("timezone", c.Database.Timezone);
    s.Read("statement_timeout_sec", c.Database.StatementTimeoutSec);
  }
  if (Section s{root["jwt"], "jwt"}) {
    s.Read("secret", c.JWT.Secret);
    s.Read("access_expire_min", c.JWT.AccessExpireMin);
    s.Read("refresh_expire_hr", c.JWT.RefreshExpireHr);
  }
  if (Section s{root["encrypt"], "encrypt"}) {
    // Each entry adds a version or replaces a default one; a value left null becomes an empty key,
    // which Problems reports if it is the current version.
    if (YAML::Node keys = s.node["keys"]; keys && keys.IsMap()) {
      for (const auto& kv : keys) {
        c.Encrypt.Keys[s.Scalar(kv.first, "keys")] =
            kv.second.IsNull() ? "" : s.Scalar(kv.second, "keys");
      }
    }
    s.Read("current", c.Encrypt.CurrentVersion);
  }
  if (Section s{root["radius"], "radius"}) {
    s.Read("port", c.RADIUS.Port);
    s.Read("radsec_enabled", c.RADIUS.RadSecEnabled);
    s.Read("tls_cert_path", c.RADIUS.TLSCertPath);
    s.Read("tls_key_path", c.RADIUS.TLSKeyPath);
  }
  if (Section s{root["log"], "log"}) {
    s.Read("level", c.Log.Level);
    s.Read("format", c.Log.Format);
  }
  if (Section s{root["email"], "email"}) {
    s.Read("smtp_host", c.Email.SMTPHost);
    s.Read("smtp_port", c.Email.SMTPPort);
    s.Read("smtp_user", c.Email.SMTPUser);
    s.Read("smtp_password", c.Email.SMTPPassword);
    s.Read("from_name", c.Email.FromName);
    s.Read("from_address", c.Email.FromAddress);
    s.Read("use_tls", c.Email.UseTLS);
    s.Read("dkim_enabled", c.Email.DKIMEnabled);
    s.Read("dkim_domain", c.Email.DKIMDomain);
    s.Read("dkim_selector", c.Email.DKIMSelector);
    s.Read("dkim_private_key", c.Email.DKIMPrivateKey);
  }
  if (Section s{root["sms"], "sms"}) {
    s.Read("provider", c.SMS.Provider);
    s.Read("enabled", c.SMS.Enabled);
    s.Read("endpoint", c.SMS.Endpoint);
    s.Read("api_key", c.SMS.APIKey);
    s.Read("api_secret", c.SMS.APISecret);
    s.Read("auth_token", c.SMS.AuthToken);
    s.Read("auth_header", c.SMS.AuthHeader);
    s.Read("sender", c.SMS.Sender);
    s.Read("template_code", c.SMS.TemplateCode);
    s.Read("timeout_sec", c.SMS.TimeoutSec);
    s.Read("aliyun_region", c.SMS.AliyunRegion);
    s.Read("aliyun_sign_name", c.SMS.AliyunSignName);
  }
  if (Section s{root["backup"], "backup"}) {
    s.Read("encrypt_key", c.Backup.EncryptKey);
    s.Read("dir", c.Backup.Dir);
  }
  if (Section s{root["totp"], "totp"}) {
    s.Read("issuer", c.TOTP.Issuer);
  }
}

// libpq conninfo value quoting: single quotes, with backslash and quote escaped.
std::string QuoteConnValue(const std::string& v) {
  // For the input o'k the result is 'o\'k', so a quote inside a password cannot end the value
  // early.
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

// The file holds secrets: it is written with mode 0600 to a temporary file beside it, flushed,
// and renamed over the old one, so a reader sees either the old or the new file, never half.
// The temporary name is unpredictable and the file must be new (O_EXCL) and not a link
// (O_NOFOLLOW): whoever may write into the directory cannot have the secrets written through a
// link they planted, nor truncate a file somewhere else.
Status WriteFilePrivately(const std::string& path, const std::string& text) {
  std::string tmp;
  int fd = -1;
  // Each attempt draws a fresh name; only a name clash (EEXIST) tries again, up to eight times.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return Fail(Error::Internal("write config file: no random"));
    char hex[sizeof r * 2 + 1];
    // Each byte becomes two hex digits; snprintf's terminating NUL is overwritten by the next
    // pair, and the last one ends the 16-digit name.
    for (size_t i = 0; i < sizeof r; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
    tmp = path + ".tmp." + hex;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Any error other than a clash, such as a missing directory or a denied permission, stops the
    // loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return Fail(Error::Internal(std::string("write config file: ") + std::strerror(errno)));
  const char* data = text.data();
  size_t left = text.size();
  // write may store only part of the buffer, so the loop advances by the count it returned; an
  // interrupted call is repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close and unlink may change it.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Error::Internal(std::string("write config file: ") + std::strerror(err)));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  // The data is flushed before the rename so that the renamed file never refers to unwritten
  // contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::Internal(std::string("write config file: ") + std::strerror(errno)));
  }
  // The temporary file sits in the same directory as the target, so rename replaces it in one
  // step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Internal(std::string("write config file: ") + std::strerror(err)));
  }
  return {};
}

}  // namespace

// Builds the ordered keyword/value list that both DSN and PQconnectdbParams callers use.
std::vector<std::pair<std::string, std::string>> DatabaseConfig::ConnParams() const {
  std::vector<std::pair<std::string, std::string>> p = {
      {"host", Host},   {"port", std::to_string(Port)}, {"user", User}, {"password", Password},
      {"dbname", Name}, {"sslmode", SSLMode},
  };
  // Server options travel in one value; inside it, spaces and backslashes are escaped.
  std::string options;
  if (!Timezone.empty()) {
    options = "-c TimeZone=";
    for (char ch : Timezone) {
      if (ch == ' ' || ch == '\\') options += '\\';
      options += ch;
    }
  }
  // A zero or negative timeout adds no option; 30 gives "-c statement_timeout=30s".
  if (StatementTimeoutSec > 0) {
    if (!options.empty()) options += ' ';
    options += "-c statement_timeout=" + std::to_string(StatementTimeoutSec) + "s";
  }
  // The options keyword is present only when at least one server option was built.
  if (!options.empty()) p.emplace_back("options", options);
  p.emplace_back("application_name", "korvane");
  // A silent server (network partition, frozen host) must not hold a connection forever:
  // keepalive probes notice a dead peer on an idle connection, and tcp_user_timeout drops a
  // connection whose sent data stays unacknowledged.
  p.emplace_back("connect_timeout", std::to_string(kConnectTimeoutSec));
  p.emplace_back("keepalives", "1");
  p.emplace_back("keepalives_idle", "10");
  p.emplace_back("keepalives_interval", "5");
  p.emplace_back("keepalives_count", "3");
  // With these values an idle connection to a silent server is dropped after about 10 + 3 × 5 = 25
  // seconds, and unacknowledged sends after 20000 ms.
  p.emplace_back("tcp_user_timeout", "20000");
  return p;
}

// Each pair becomes key='value' separated by spaces; a password a b becomes password='a b'.
std::string DatabaseConfig::DSN() const {
  std::string out;
  for (const auto& [k, v] : ConnParams()) {
    if (!out.empty()) out += ' ';
    out += k + "=" + QuoteConnValue(v);
  }
  return out;
}

// Runs after the file has been read, so every variable named here overrides the file.
void ApplyEnvironment(Config& c) {
  EnvString("DB_HOST", c.Database.Host);
  EnvInt("DB_PORT", c.Database.Port);
  EnvString("DB_NAME", c.Database.Name);
  EnvString("DB_USER", c.Database.User);
  EnvString("DB_PASSWORD", c.Database.Password);
  EnvString("DB_SSLMODE", c.Database.SSLMode);
  EnvString("DB_TIMEZONE", c.Database.Timezone);
  EnvInt("DB_STATEMENT_TIMEOUT_SEC", c.Database.StatementTimeoutSec);
  EnvString("JWT_SECRET", c.JWT.Secret);
  EnvInt("SERVER_PORT", c.Server.Port);
  EnvString("SERVER_HOST", c.Server.Host);
  EnvBool("SERVER_HTTPS_ENABLED", c.Server.HTTPSEnabled);
  EnvInt("SERVER_HTTPS_PORT", c.Server.HTTPSPort);
  EnvList("SERVER_TRUSTED_PROXIES", c.Server.TrustedProxies);
  EnvList("SERVER_METRICS_ALLOW", c.Server.MetricsAllow);
  EnvInt("RADIUS_PORT", c.RADIUS.Port);
  EnvString("LOG_LEVEL", c.Log.Level);
  EnvBool("SMS_ENABLED", c.SMS.Enabled);
  EnvString("SMS_ENDPOINT", c.SMS.Endpoint);
  EnvString("SMS_API_KEY", c.SMS.APIKey);
  EnvString("SMS_API_SECRET", c.SMS.APISecret);
  EnvString("SMS_AUTH_TOKEN", c.SMS.AuthToken);
  EnvString("SMS_AUTH_HEADER", c.SMS.AuthHeader);
  EnvString("SMS_SENDER", c.SMS.Sender);
  EnvString("SMS_TEMPLATE_CODE", c.SMS.TemplateCode);
  EnvInt("SMS_TIMEOUT_SEC", c.SMS.TimeoutSec);
  EnvString("BACKUP_ENCRYPT_KEY", c.Backup.EncryptKey);
  EnvString("BACKUP_DIR", c.Backup.Dir);
  // ENCRYPT_KEY is applied before ENCRYPT_KEY_V1, so when both are set the second decides the v1
  // key.
  if (const char* v = Env("ENCRYPT_KEY")) c.Encrypt.Keys["v1"] = v;
  if (const char* v = Env("ENCRYPT_KEY_V1")) c.Encrypt.Keys["v1"] = v;
  if (const char* v = Env("ENCRYPT_KEY_V2")) {
    c.Encrypt.Keys["v2"] = v;
    // Setting a v2 key also makes v2 the current version, while any v1 key stays in the map.
    c.Encrypt.CurrentVersion = "v2";
  }
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is not an error: the defaults and the environment alone make up
  // the configuration.
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      // Unreadable (a directory, an I/O error): treated like a missing file.
    } else {
      try {
        ParseInto(buf.str(), cfg);
      } catch (const YAML::Exception& e) {
        // The message includes the parser's position and, for a wrong type, the "section.key"
        // prefix added by Section.
        return Fail(Error::Invalid(e.what()));
      }
    }
  }
  ApplyEnvironment(cfg);
  return cfg;
}

// Each character costs one or more random bytes; a failing random source aborts the process rather
// than return a weak password.
std::string GenerateStrongPassword(size_t length) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b;
    if (RAND_bytes(&b, 1) != 1) std::abort();
    // Rejection sampling keeps the draw uniform: 256 = 3*70 + 46.
    if (b >= 210) continue;
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

// Secrets are double-quoted because generated passwords can begin with '!', '&', '*', '%' or '#',
// which a YAML reader would take as a tag, anchor, alias, directive or comment.
std::string ToYAML(const Config& c) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "host" << YAML::Value << c.Server.Host;
  e << YAML::Key << "port" << YAML::Value << c.Server.Port;
  e << YAML::Key << "mode" << YAML::Value << c.Server.Mode;
  e << YAML::Key << "base_url" << YAML::Value << c.Server.BaseURL;
  e << YAML::Key << "https_enabled" << YAML::Value << c.Server.HTTPSEnabled;
  e << YAML::Key << "https_port" << YAML::Value << c.Server.HTTPSPort;
  // Lists in block style: libyaml-based readers refuse a plain "::1" inside brackets.
  e << YAML::Key << "trusted_proxies" << YAML::Value << c.Server.TrustedProxies;
  e << YAML::Key << "max_connections" << YAML::Value << c.Server.MaxConnections;
  e << YAML::Key << "max_connections_per_ip" << YAML::Value << c.Server.MaxConnectionsPerIP;
  e << YAML::Key << "metrics_allow" << YAML::Value << c.Server.MetricsAllow;
  e << YAML::EndMap;
  e << YAML::Key << "database" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "host" << YAML::Value << c.Database.Host;
  e << YAML::Key << "port" << YAML::Value << c.Database.Port;
  e << YAML::Key << "name" << YAML::Value << c.Database.Name;
  e << YAML::Key << "user" << YAML::Value << c.Database.User;
  e << YAML::Key << "password" << YAML::Value << YAML::DoubleQuoted << c.Database.Password;
  e << YAML::Key << "sslmode" << YAML::Value << c.Database.SSLMode;
  e << YAML::Key << "timezone" << YAML::Value << c.Database.Timezone;
  e << YAML::Key << "statement_timeout_sec" << YAML::Value << c.Database.StatementTimeoutSec;
  e << YAML::EndMap;
  e << YAML::Key << "jwt" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "secret" << YAML::Value << YAML::DoubleQuoted << c.JWT.Secret;
  e << YAML::Key << "access_expire_min" << YAML::Value << c.JWT.AccessExpireMin;
  e << YAML::Key << "refresh_expire_hr" << YAML::Value << c.JWT.RefreshExpireHr;
  e << YAML::EndMap;
  e << YAML::Key << "encrypt" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "keys" << YAML::Value << YAML::BeginMap;
  // std::map keeps its keys sorted, so versions come out in order, "v1" before "v2".
  for (const auto& [k, v] : c.Encrypt.Keys)
    e << YAML::Key << k << YAML::Value << YAML::DoubleQuoted << v;
  e << YAML::EndMap;
  e << YAML::Key << "current" << YAML::Value << c.Encrypt.CurrentVersion;
  e << YAML::EndMap;
  e << YAML::Key << "radius" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "port" << YAML::Value << c.RADIUS.Port;
  e << YAML::Key << "radsec_enabled" << YAML::Value << c.RADIUS.RadSecEnabled;
  e << YAML::Key << "tls_cert_path" << YAML::Value << c.RADIUS.TLSCertPath;
  e << YAML::Key << "tls_key_path" << YAML::Value << c.RADIUS.TLSKeyPath;
  e << YAML::EndMap;
  e << YAML::Key << "log" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "level" << YAML::Value << c.Log.Level;
  e << YAML::Key << "format" << YAML::Value << c.Log.Format;
  e << YAML::EndMap;
  e << YAML::Key << "email" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "smtp_host" << YAML::Value << c.Email.SMTPHost;
  e << YAML::Key << "smtp_port" << YAML::Value << c.Email.SMTPPort;
  e << YAML::Key << "smtp_user" << YAML::Value << c.Email.SMTPUser;
  e << YAML::Key << "smtp_password" << YAML::Value << YAML::DoubleQuoted << c.Email.SMTPPassword;
  e << YAML::Key << "from_name" << YAML::Value << c.Email.FromName;
  e << YAML::Key << "from_address" << YAML::Value << c.Email.FromAddress;
  e << YAML::Key << "use_tls" << YAML::Value << c.Email.UseTLS;
  e << YAML::Key << "dkim_enabled" << YAML::Value << c.Email.DKIMEnabled;
  e << YAML::Key << "dkim_domain" << YAML::Value << c.Email.DKIMDomain;
  e << YAML::Key << "dkim_selector" << YAML::Value << c.Email.DKIMSelector;
  e << YAML::Key << "dkim_private_key" << YAML::Value << YAML::DoubleQuoted
    << c.Email.DKIMPrivateKey;
  e << YAML::EndMap;
  e << YAML::Key << "sms" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "provider" << YAML::Value << c.SMS.Provider;
  e << YAML::Key << "enabled" << YAML::Value << c.SMS.Enabled;
  e << YAML::Key << "endpoint" << YAML::Value << c.SMS.Endpoint;
  e << YAML::Key << "api_key" << YAML::Value << c.SMS.APIKey;
  e << YAML::Key << "api_secret" << YAML::Value << YAML::DoubleQuoted << c.SMS.APISecret;
  e << YAML::Key << "auth_token" << YAML::Value << YAML::DoubleQuoted << c.SMS.AuthToken;
  e << YAML::Key << "auth_header" << YAML::Value << c.SMS.AuthHeader;
  e << YAML::Key << "sender" << YAML::Value << c.SMS.Sender;
  e << YAML::Key << "template_code" << YAML::Value << c.SMS.TemplateCode;
  e << YAML::Key << "timeout_sec" << YAML::Value << c.SMS.TimeoutSec;
  e << YAML::Key << "aliyun_region" << YAML::Value << c.SMS.AliyunRegion;
  e << YAML::Key << "aliyun_sign_name" << YAML::Value << c.SMS.AliyunSignName;
  e << YAML::EndMap;
  e << YAML::Key << "backup" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "encrypt_key" << YAML::Value << YAML::DoubleQuoted << c.Backup.EncryptKey;
  e << YAML::Key << "dir" << YAML::Value << c.Backup.Dir;
  e << YAML::EndMap;
  e << YAML::Key << "totp" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "issuer" << YAML::Value << c.TOTP.Issuer;
  e << YAML::EndMap;
  e << YAML::EndMap;
  // A final newline is added to the emitter's text.
  std::string out = e.c_str();
  out += '\n';
  return out;
}

Status GenerateDefaultConfig(const std::string& path, const DatabaseConfig& db) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) {
    // create_directories succeeds when the directory already exists and only fails on a real
    // error.
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Fail(Error::Internal("create config directory: " + ec.message()));
  }
  Config c;
  c.Server.BaseURL = "http://127.0.0.1:8080";
  // The caller's database settings are copied whole, then SSL mode and time zone are forced to the
  // fixed values below.
  c.Database = db;
  c.Database.SSLMode = "disable";
  c.Database.Timezone = "Asia/Shanghai";
  // Both secrets have 32 characters, which meets the 32-byte minimums that Problems checks.
  c.JWT.Secret = GenerateStrongPassword();
  c.Encrypt.Keys["v1"] = GenerateStrongPassword();
  c.Email.SMTPHost = "smtp.example.com";
  c.Email.SMTPPort = 587;
  c.Email.UseTLS = true;
  c.TOTP.Issuer = "Korvane";

  std::string text;
  try {
    // Emitter errors that throw are turned into an Internal error instead of leaving the function.
    text = ToYAML(c);
  } catch (const std::exception& e) {
    return Fail(Error::Internal(std::string("marshal config: ") + e.what()));
  }

  return WriteFilePrivately(path, text);
}

namespace {

// Sequences and mappings a file held in flow style are written back in block style, which every
// YAML reader takes (a plain "::1" in a flow sequence is refused by libyaml-based ones).
void UseBlockStyle(YAML::Node node) {
  // Node handles share the underlying document, so styles set on children through these copies
  // reach the emitted root.
  if (node.IsSequence() || node.IsMap()) node.SetStyle(YAML::EmitterStyle::Block);
  if (node.IsSequence()) {
    for (auto item : node) UseBlockStyle(item);
  } else if (node.IsMap()) {
    for (auto kv : node) UseBlockStyle(kv.second);
  }
}

}  // namespace

Status SaveDatabaseSettings(const std::string& path, const DatabaseConfig& db) {
  std::error_code ec;
  // If the existence check itself fails, ec is set and control goes on to reading, which then
  // reports the error.
  if (!std::filesystem::exists(path, ec) && !ec) return GenerateDefaultConfig(path, db);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // Rewriting a file we could not read would throw away every key in it.
  if (!in || in.bad())
    return Fail(Error::Internal("read config file " + path + ": cannot read it"));
  std::string text;
  try {
    YAML::Node root = YAML::Load(buf.str());
    // An empty file is treated as an empty mapping, so only the database section is written.
    if (!root || root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) return Fail(Error::Invalid("config file " + path + " is not a mapping"));
    // An existing database mapping is kept as it is, so keys not written below, such as sslmode
    // and timezone, keep their file values.
    if (!root["database"].IsMap()) root["database"] = YAML::Node(YAML::NodeType::Map);
    YAML::Node section = root["database"];
    // Only these five fields are written; the SSL mode, time zone and statement timeout in db are
    // not written.
    section["host"] = db.Host;
    section["port"] = db.Port;
    section["name"] = db.Name;
    section["user"] = db.User;
    section["password"] = db.Password;
    UseBlockStyle(root);
    YAML::Emitter e;
    e << root;
    // An emitter that failed without throwing is caught here before a broken text could replace
    // the file.
    if (!e.good()) return Fail(Error::Internal(std::string("marshal config: ") + e.GetLastError()));
    text = std::string(e.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    // A file that does not parse is reported and left untouched.
    return Fail(Error::Invalid("config file " + path + ": " + e.what()));
  }
  return WriteFilePrivately(path, text);
}

namespace {

// Encryption keys feed AES-256; a shorter text holds less than a full key.
constexpr size_t kMinKeyBytes = 32;

// Where an encryption key can be set: only v1 and v2 have environment variables.
std::string KeySource(const std::string& version) {
  if (version == "v1") return "the configuration file or ENCRYPT_KEY_V1";
  if (version == "v2") return "the configuration file or ENCRYPT_KEY_V2";
  return "the configuration file";
}

// A port of 0 for server.port gives "server.port is 0: a port is a number from 1 to 65535
// (configuration file or SERVER_PORT)".
void CheckPort(std::vector<std::string>& out, const char* setting, const char* env, int port) {
  if (port < 1 || port > 65535) {
    out.push_back(std::string(setting) + " is " + std::to_string(port) +
                  ": a port is a number from 1 to 65535 (configuration file or " + env + ")");
  }
}

}  // namespace

// Checks run in a fixed order, JWT secret, encryption keys and then ports, so the list reads the
// same for the same configuration.
std::vector<std::string> Problems(const Config& c) {
  std::vector<std::string> out;
  if (c.JWT.Secret.empty()) {
    out.push_back("jwt.secret is empty: set it in the configuration file or through JWT_SECRET");
  } else if (c.JWT.Secret.size() < kMinJWTSecretBytes) {
    out.push_back(
        "jwt.secret is shorter than 32 bytes: use a longer secret in the configuration file "
        "or JWT_SECRET (the generated configuration holds a 32-character secret)");
  }
  // With encrypt.current set to "v3" and no such key, the message asks for encrypt.keys.v3 in the
  // configuration file alone.
  auto it = c.Encrypt.Keys.find(c.Encrypt.CurrentVersion);
  if (it == c.Encrypt.Keys.end() || it->second.empty()) {
    out.push_back("encrypt.keys has no key for encrypt.current \"" + c.Encrypt.CurrentVersion +
                  "\": set encrypt.keys." + c.Encrypt.CurrentVersion + " in " +
                  KeySource(c.Encrypt.CurrentVersion));
  }
  for (const auto& [version, key] : c.Encrypt.Keys) {
    // Empty keys are skipped here, so an empty current key is reported only once, by the check
    // above.
    if (!key.empty() && key.size() < kMinKeyBytes) {
      out.push_back("encrypt.keys." + version + " is shorter than 32 bytes: use a longer key in " +
                    KeySource(version) + " (the generated configuration holds a 32-character key)");
    }
  }
  CheckPort(out, "server.port", "SERVER_PORT", c.Server.Port);
  CheckPort(out, "server.https_port", "SERVER_HTTPS_PORT", c.Server.HTTPSPort);
  CheckPort(out, "database.port", "DB_PORT", c.Database.Port);
  return out;
}

std::vector<std::string> Warnings(const Config& c) {
  std::vector<std::string> out;
  // An empty backup key is not listed; only a set key that is too short is.
  if (!c.Backup.EncryptKey.empty() && c.Backup.EncryptKey.size() < kMinKeyBytes) {
    out.push_back(
        "backup.encrypt_key is shorter than 32 bytes: backups can be neither exported nor "
        "restored until a longer key is set in the configuration file or BACKUP_ENCRYPT_KEY");
  }
  return out;
}

Status Validate(const Config& c) {
  auto problems = Problems(c);
  if (problems.empty()) return {};
  std::string text;
  // Problems are joined with "; ", so two of them read "first; second".
  for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
  return Fail(Error::Invalid(text));
}

}  // namespace korvane::config
