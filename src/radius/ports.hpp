#pragma once
// What the RADIUS decisions need from the rest of the system, as small interfaces so the
// handler can be driven by the real repositories in production and by the test database in
// integration tests.
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::radius {

// RADIUS works in the first enterprise only.
inline constexpr int64_t kRadiusEnterprise = 1;
inline constexpr std::string_view kRadiusUserAgent = "RADIUS";

struct UserRecord {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  std::string Username;
  std::string PasswordHash;  // bcrypt; empty when none is stored
  int Status = 1;            // 0: disabled
  std::optional<TimePoint> LockedUntil;
  std::optional<TimePoint> BypassUntil;
  bool TOTPEnabled = false;
  bool HasTOTPSecret = false;
};

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // Error::NotFound when no such user exists in the enterprise.
  virtual Result<UserRecord> FindByUsername(int64_t enterprise_id, std::string_view username) = 0;
};

struct CodeCheck {
  int64_t EnterpriseID = kRadiusEnterprise;
  std::string Username;
  std::string Code;
  std::string ClientIP;
  std::string UserAgent{kRadiusUserAgent};
};

// The one TOTP check of the system (lockout and emergency bypass live behind it). Success is
// the absence of an error.
class CodeVerifier {
 public:
  virtual ~CodeVerifier() = default;
  virtual Status VerifyTOTP(const CodeCheck& check) = 0;
};

struct AuditEntry {
  int64_t UserID = 0;
  std::string Action;
  bool Success = false;
  std::string ClientIP;
  std::string Detail;
};

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual Status Write(const AuditEntry& entry) = 0;
};

}  // namespace korvane::radius
