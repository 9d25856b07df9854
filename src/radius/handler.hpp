/*
 * Declares the interface the listeners call and AuthHandler, which owns its challenge table and
 * accounting tracker. It borrows the user directory, code verifier, audit sink, session store and
 * clock, all of which must outlive it.
 */
#pragma once
// The RADIUS decisions: Access-Request (password, then a TOTP code in the same request or after
// an Access-Challenge), Status-Server, and Accounting-Request.
#include "radius/accounting.hpp"
#include "radius/challenge_table.hpp"
#include "radius/packet.hpp"
#include "radius/ports.hpp"

#include <optional>
#include <string>

namespace korvane::radius {

// What the listeners call; "nullopt" means no answer is sent. Called from many threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::optional<Packet> HandleAuth(const Packet& request, const std::string& client_ip) = 0;
  virtual std::optional<Packet> HandleAcct(const Packet& request, const std::string& client_ip) = 0;
};

struct HandlerLimits {
  // These caps size the challenge table and the accounting manager at construction.
  size_t max_challenges = 100000;
  size_t max_sessions = 200000;
};

// Sent only on accepts built through Reply; the Status-Server accept from NewAccessAccept does not
// carry it.
inline constexpr uint32_t kSessionTimeoutSeconds = 3600;

class AuthHandler final : public Handler {
 public:
  AuthHandler(UserDirectory& users, CodeVerifier& codes, AuditSink& audit, SessionStore& sessions,
              const Clock& clock, HandlerLimits limits = {});

  std::optional<Packet> HandleAuth(const Packet& request, const std::string& client_ip) override;
  std::optional<Packet> HandleAcct(const Packet& request, const std::string& client_ip) override;

  // Both references stay valid only while the handler lives.
  ChallengeTable& challenges() { return challenges_; }
  AccountingManager& accounting() { return accounting_; }

 private:
  Packet HandleAccessRequest(const Packet& request, const std::string& client_ip);
  Packet HandleChallengeResponse(const Packet& request, const std::string& client_ip,
                                 const std::string& username, const std::string& state,
                                 const std::string& password);
  std::optional<Packet> HandleAccountingRequest(const Packet& request,
                                                const std::string& client_ip);
  bool VerifyPrimaryPassword(const std::string& candidate, const std::string& hash);
  void Audit(const Packet& request, int64_t user_id, std::string_view action, bool success,
             const std::string& ip, std::string_view detail);

  UserDirectory& users_;
  CodeVerifier& codes_;
  AuditSink& audit_;
  SessionStore& sessions_;
  const Clock& clock_;
  ChallengeTable challenges_;
  AccountingManager accounting_;
  // The decoy hash is computed once at construction and reused for every comparison that has no
  // real hash.
  std::string dummy_hash_;
};

}  // namespace korvane::radius
