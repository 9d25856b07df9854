#pragma once
// The process configuration: one YAML file with environment overrides, loaded once at start-up
// and shared read-only afterwards.
#include "utils/error.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvane::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";
  int Port = 8080;
  std::string Mode = "release";
  std::string BaseURL;
  bool HTTPSEnabled = false;
  int HTTPSPort = 8443;
  // Peers whose X-Real-IP / X-Forwarded-For headers are believed (addresses or CIDR blocks).
  std::vector<std::string> TrustedProxies = {"127.0.0.1", "::1"};
  // Open HTTP connections in total and from one client address; values of 0 or less mean the
  // default.
  int MaxConnections = 4096;
  int MaxConnectionsPerIP = 256;
  // Client addresses or CIDR blocks allowed to read /metrics; empty: nobody.
  std::vector<std::string> MetricsAllow = {"127.0.0.1", "::1"};
};

// Longest wait for a new database connection to be established (libpq's connect_timeout).
inline constexpr int kConnectTimeoutSec = 5;

// Shortest accepted jwt.secret: HMAC-SHA256 keys shorter than the hash add no strength.
inline constexpr size_t kMinJWTSecretBytes = 32;

struct DatabaseConfig {
  std::string Host = "127.0.0.1";
  int Port = 5432;
  std::string Name = "queltmfa";
  std::string User = "quelt";
  std::string Password;
  std::string SSLMode = "disable";
  std::string Timezone = "Asia/Shanghai";
  // Longest a single statement may run before the server cancels it; 0 turns the limit off.
  int StatementTimeoutSec = 30;

  // libpq key/value connection string. Every value is quoted, so a password with spaces or
  // quotes cannot add options; the time zone travels as a server option because libpq has no
  // TimeZone keyword.
  std::string DSN() const;
  // The same settings as keyword/value pairs for PQconnectdbParams.
  std::vector<std::pair<std::string, std::string>> ConnParams() const;
};

struct JWTConfig {
  std::string Secret;
  int AccessExpireMin = 15;
  int RefreshExpireHr = 8;
};

struct EncryptConfig {
  std::map<std::string, std::string> Keys;
  std::string CurrentVersion = "v1";
};

struct RADIUSConfig {
  int Port = 1812;
  bool RadSecEnabled = false;
  std::string TLSCertPath;
  std::string TLSKeyPath;
};

struct LogConfig {
  std::string Level = "warn";
  std::string Format = "json";
};

struct EmailConfig {
  std::string SMTPHost;
  int SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromName;
  std::string FromAddress;
  bool UseTLS = false;
  bool DKIMEnabled = false;
  std::string DKIMDomain;
  std::string DKIMSelector;
  std::string DKIMPrivateKey;
};

struct SMSConfig {
  std::string Provider;
  bool Enabled = false;
  std::string Endpoint;
  std::string APIKey;
  std::string APISecret;
  std::string AuthToken;
  std::string AuthHeader = "Authorization";
  std::string Sender;
  std::string TemplateCode;
  int TimeoutSec = 10;
  std::string AliyunRegion;
  std::string AliyunSignName;
};

struct BackupConfig {
  std::string EncryptKey;
  std::string Dir = "./backups";
};

struct TOTPConfig {
  std::string Issuer;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  EncryptConfig Encrypt;
  RADIUSConfig RADIUS;
  LogConfig Log;
  EmailConfig Email;
  SMSConfig SMS;
  BackupConfig Backup;
  TOTPConfig TOTP;
};

// Reads `path` over the defaults (a missing or unreadable file is not an error), then applies
// the environment overrides. A malformed file returns the parser's error.
Result<Config> Load(const std::string& path);

// Applies the environment overrides to `cfg` in their fixed order (part of Load).
void ApplyEnvironment(Config& cfg);

// Writes a complete configuration with fresh secrets and the given database section. The file
// holds every secret, so it is written with mode 0600 through a temporary file and a rename.
Status GenerateDefaultConfig(const std::string& path, const DatabaseConfig& db);

// Writes the connection settings (host, port, name, user, password) into the database section of
// the file at `path` and keeps every other key of it (comments are not kept). A missing file
// becomes a complete generated configuration (GenerateDefaultConfig); an unreadable or malformed
// one is left alone and reported. Same writing rules as GenerateDefaultConfig.
Status SaveDatabaseSettings(const std::string& path, const DatabaseConfig& db);

// Serialises the configuration as YAML, every key present, in the documented order.
std::string ToYAML(const Config& cfg);

// Everything that keeps the server from starting safely with this configuration: missing or
// short secrets (under 32 bytes) and ports outside 1..65535. One line per problem, each naming
// the setting and its environment variable. Start-up refuses to run while the list is not
// empty; -check-config prints it.
std::vector<std::string> Problems(const Config& cfg);

// Settings that only disable an optional feature, so start-up goes on (and logs them):
// a backup key shorter than 32 bytes, which the backup routes then refuse. -check-config prints
// them as warnings without failing, as the service unit runs it before every start.
std::vector<std::string> Warnings(const Config& cfg);

// The problems above joined into one error, or success when there are none.
Status Validate(const Config& cfg);

// 32 characters drawn uniformly from letters, digits and "!@#$%^&*" with a CSPRNG.
std::string GenerateStrongPassword(size_t length = 32);

}  // namespace korvane::config
