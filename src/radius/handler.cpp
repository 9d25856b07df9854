/*
 * Makes the RADIUS decisions. An Access-Request without State is checked in order: user name,
 * password, account status, emergency bypass, MFA setup, and then either a TOTP code carried in
 * the password or a new challenge. A request carrying State takes the challenge path, which
 * rechecks the account and spends one code check. Each checked outcome writes an audit row, and a
 * failed write is ignored. An accounting record first updates the in-memory tracker and is then
 * stored; when storing fails, no answer is sent.
 */
#include "radius/handler.hpp"

#include "crypto/password.hpp"
#include "logger/logger.hpp"
#include "radius/split.hpp"

namespace korvane::radius {
namespace {

constexpr std::string_view kAuthFailed = "Authentication failed";

// A NAS-supplied station id as it may stand in an audit detail: printable ASCII only, and none
// of the separators the detail's readers split on, so it cannot pose as another item.
std::string StationText(std::string_view raw) {
  std::string out;
  for (char ch : raw.substr(0, 64)) {
    if (ch > ' ' && ch < 127 && ch != ';' && ch != '|' && ch != '=') out += ch;
  }
  return out;
}

// Every reply carries the Reply-Message; only Access-Accept also gets Session-Timeout
// (kSessionTimeoutSeconds, 3600).
Packet Reply(const Packet& request, Code code, std::string_view text) {
  Packet p = NewResponse(request, code);
  p.SetReplyMessage(text);
  if (code == Code::AccessAccept) {
    p.SetAttribute(AttrSessionTimeout, Uint32Value(kSessionTimeoutSeconds));
  }
  return p;
}

}  // namespace

AuthHandler::AuthHandler(UserDirectory& users, CodeVerifier& codes, AuditSink& audit,
                         SessionStore& sessions, const Clock& clock, HandlerLimits limits)
    : users_(users),
      codes_(codes),
      audit_(audit),
      sessions_(sessions),
      clock_(clock),
      challenges_(clock, limits.max_challenges),
      accounting_(clock, limits.max_sessions),
      // Unknown users and users without a stored hash still cost one bcrypt comparison, so the
      // answer time does not tell which user names exist.
      dummy_hash_(crypto::DecoyHash()) {}

std::optional<Packet> AuthHandler::HandleAuth(const Packet& request, const std::string& client_ip) {
  logger::L().Debug("RADIUS auth request",
                    {{"code", String(request.Code)}, {"client_ip", client_ip}});
  // Only Access-Request and Status-Server are answered; any other code is logged and dropped.
  switch (request.Code) {
    case Code::AccessRequest:
      return HandleAccessRequest(request, client_ip);
    case Code::StatusServer:
      // RFC 5997: a live authentication server answers Status-Server with Access-Accept.
      return NewAccessAccept(request);
    default:
      logger::L().Warn("unsupported RADIUS code",
                       {{"code", String(request.Code)}, {"client_ip", client_ip}});
      return std::nullopt;
  }
}

std::optional<Packet> AuthHandler::HandleAcct(const Packet& request, const std::string& client_ip) {
  logger::L().Debug("RADIUS accounting request",
                    {{"code", String(request.Code)}, {"client_ip", client_ip}});
  if (request.Code == Code::AccountingRequest) return HandleAccountingRequest(request, client_ip);
  // Status-Server on the accounting port is answered with an Accounting-Response; other
  // non-accounting codes are dropped silently.
  if (request.Code == Code::StatusServer) return NewAccountingResponse(request);
  return std::nullopt;
}

bool AuthHandler::VerifyPrimaryPassword(const std::string& candidate, const std::string& hash) {
  // When either side is empty, a comparison against the decoy hash still runs to keep the timing
  // alike, and the result is false regardless.
  if (candidate.empty() || hash.empty()) {
    crypto::CheckPassword(candidate, dummy_hash_);
    return false;
  }
  return crypto::CheckPassword(candidate, hash);
}

void AuthHandler::Audit(const Packet& request, int64_t user_id, std::string_view action,
                        bool success, const std::string& ip, std::string_view detail) {
  logger::L().Debug("audit log", {{"user_id", user_id},
                                  {"action", action},
                                  {"ip", ip},
                                  {"success", success},
                                  {"message", detail}});
  // The NAS is the packet's sender (`ip`); the station the person connects from is named by the
  // NAS when it knows it, and the sign-in records show both.
  std::string text(detail);
  // The station is appended only when some printable text survives StationText.
  if (auto station = request.GetAttribute(AttrCallingStationId)) {
    if (std::string shown = StationText(*station); !shown.empty()) {
      text += "; calling_station=" + shown;
    }
  }
  AuditEntry e{user_id, std::string(action), success, ip, std::move(text)};
  (void)audit_.Write(e);  // an audit failure never changes the RADIUS answer
}

Packet AuthHandler::HandleAccessRequest(const Packet& request, const std::string& ip) {
  std::string username = request.GetUserName();
  std::string password = request.GetUserPassword();
  auto state_raw = request.GetAttribute(AttrState);

  if (username.empty()) {
    Audit(request, 0, "radius_auth", false, ip, "Username required");
    return Reply(request, Code::AccessReject, "Username required");
  }
  // State is tested before the password, so a challenge reply with an empty password is rejected
  // on the challenge path as "TOTP code required".
  if (state_raw) {
    return HandleChallengeResponse(request, ip, username, std::string(TrimSpace(*state_raw)),
                                   password);
  }
  if (password.empty()) {
    Audit(request, 0, "radius_auth", false, ip, "Primary password required");
    return Reply(request, Code::AccessReject, "Primary password required");
  }

  PasswordParts parts = SplitPrimaryAndOTP(password);
  auto user = users_.FindByUsername(kRadiusEnterprise, username);
  if (!user) {
    // An unknown user still costs a comparison, and the reply text matches the one for a wrong
    // password.
    VerifyPrimaryPassword(parts.Primary, dummy_hash_);
    Audit(request, 0, "radius_auth", false, ip, "User not found");
    return Reply(request, Code::AccessReject, kAuthFailed);
  }
  if (!VerifyPrimaryPassword(parts.Primary, user->PasswordHash)) {
    Audit(request, user->ID, "radius_auth", false, ip, "Invalid primary password");
    return Reply(request, Code::AccessReject, kAuthFailed);
  }
  // Only now that the password is proven may the answer say why the account cannot sign in.
  TimePoint now = clock_.Now();
  // Status 0 means disabled; any other value passes.
  if (user->Status == 0) {
    Audit(request, user->ID, "radius_auth", false, ip, "Account is disabled");
    return Reply(request, Code::AccessReject, "Account is disabled");
  }
  if (user->LockedUntil && *user->LockedUntil > now) {
    Audit(request, user->ID, "radius_auth", false, ip, "Account is locked");
    return Reply(request, Code::AccessReject, "Account is locked");
  }
  // The bypass accepts without a code and comes before the MFA test, so it also works for users
  // without TOTP set up.
  if (user->BypassUntil && *user->BypassUntil > now) {
    Audit(request, user->ID, "radius_auth_bypass", true, ip, "Emergency bypass active");
    return Reply(request, Code::AccessAccept, "Authentication successful (emergency bypass)");
  }
  if (!user->TOTPEnabled || !user->HasTOTPSecret) {
    Audit(request, user->ID, "radius_auth", false, ip, "MFA not configured");
    return Reply(request, Code::AccessReject, "MFA not configured");
  }
  // A code carried in the password is checked here directly and no challenge is created.
  if (parts.Code) {
    auto ok = codes_.VerifyTOTP({kRadiusEnterprise, user->Username, *parts.Code, ip});
    if (!ok) {
      Audit(request, user->ID, "radius_auth", false, ip, "Invalid TOTP code");
      return Reply(request, Code::AccessReject, "Invalid TOTP code");
    }
    Audit(request, user->ID, "radius_auth", true, ip, "RADIUS authentication successful");
    return Reply(request, Code::AccessAccept, "Authentication successful");
  }
  // The entry binds the user and the NAS address; Create sets the expiry, and Checks starts at 0.
  auto state = challenges_.Create({user->ID, user->Username, user->EnterpriseID, ip, {}});
  if (!state) {
    Audit(request, user->ID, "radius_auth_challenge", false, ip,
          "Failed to create challenge state");
    return Reply(request, Code::AccessReject, kAuthFailed);
  }
  Audit(request, user->ID, "radius_auth_challenge", true, ip,
        "Primary password accepted, prompted for TOTP");
  Packet p = Reply(request, Code::AccessChallenge, "Enter TOTP code");
  // The NAS echoes this 32-character State back with the user's code.
  p.SetAttribute(AttrState, *state);
  return p;
}

Packet AuthHandler::HandleChallengeResponse(const Packet& request, const std::string& ip,
                                            const std::string& username, const std::string& state,
                                            const std::string& password) {
  // Get sweeps first, so an expired State looks the same as an unknown one.
  auto entry = challenges_.Get(state);
  if (!entry) {
    Audit(request, 0, "radius_auth_challenge", false, ip, "Challenge expired or invalid");
    return Reply(request, Code::AccessReject, "Challenge expired, retry login");
  }
  if (entry->ClientIP != ip || entry->Username != username) {
    // A mismatch deletes the State, so it cannot then be used by the rightful NAS and user either.
    challenges_.Delete(state);
    Audit(request, entry->UserID, "radius_auth_challenge", false, ip, "Challenge context mismatch");
    return Reply(request, Code::AccessReject, "Challenge mismatch, retry login");
  }
  // The entry proves the password; the account may have been disabled or locked since.
  auto user = users_.FindByUsername(kRadiusEnterprise, username);
  if (!user) {
    challenges_.Delete(state);
    Audit(request, entry->UserID, "radius_auth", false, ip, "User not found");
    return Reply(request, Code::AccessReject, kAuthFailed);
  }
  TimePoint now = clock_.Now();
  // On a disabled or locked account the State is kept and left to expire.
  if (user->Status == 0) {
    Audit(request, user->ID, "radius_auth", false, ip, "Account is disabled");
    return Reply(request, Code::AccessReject, "Account is disabled");
  }
  if (user->LockedUntil && *user->LockedUntil > now) {
    Audit(request, user->ID, "radius_auth", false, ip, "Account is locked");
    return Reply(request, Code::AccessReject, "Account is locked");
  }
  if (password.empty()) {
    Audit(request, user->ID, "radius_auth", false, ip, "TOTP code required");
    return Reply(request, Code::AccessReject, "TOTP code required");
  }
  // The check is counted before verification, so even parallel replies under one State get at most
  // five verifications.
  if (!challenges_.BeginCodeCheck(state)) {
    Audit(request, user->ID, "radius_auth_challenge", false, ip, "Challenge expired or invalid");
    return Reply(request, Code::AccessReject, "Challenge expired, retry login");
  }
  auto ok = codes_.VerifyTOTP({kRadiusEnterprise, entry->Username, password, ip});
  if (!ok) {
    // On the fifth wrong code WrongCode finds Checks at 5 and removes the State; earlier wrong
    // codes leave it open for retries.
    bool used_up = challenges_.WrongCode(state);
    Audit(request, user->ID, "radius_auth", false, ip,
          used_up ? "Invalid TOTP code, challenge closed" : "Invalid TOTP code");
    return Reply(request, Code::AccessReject, "Invalid TOTP code");
  }
  // Success deletes the State so the same reply cannot be accepted twice.
  challenges_.Delete(state);
  Audit(request, user->ID, "radius_auth", true, ip, "RADIUS authentication successful");
  return Reply(request, Code::AccessAccept, "Authentication successful");
}

std::optional<Packet> AuthHandler::HandleAccountingRequest(const Packet& request,
                                                           const std::string& ip) {
  auto status_attr = request.GetAttribute(AttrAcctStatusType);
  if (!status_attr) {
    logger::L().Debug("RADIUS accounting: missing status type", {{"client_ip", ip}});
    return std::nullopt;
  }
  uint32_t status = ReadUint32(status_attr);
  std::string username = request.GetUserName();
  // A missing Acct-Session-Id becomes an empty string.
  std::string session_id(request.GetAttribute(AttrAcctSessionId).value_or(""));
  logger::L().Debug("RADIUS accounting", {{"username", username},
                                          {"session_id", session_id},
                                          {"status_type", static_cast<int64_t>(status)}});
  if (status == AcctStatusStart) {
    logger::L().Info("RADIUS session start", {{"username", username}, {"session_id", session_id}});
  } else if (status == AcctStatusStop) {
    logger::L().Info("RADIUS session stop", {{"username", username}, {"session_id", session_id}});
  } else if (status == AcctStatusInterim) {
    logger::L().Debug("RADIUS session interim update",
                      {{"username", username}, {"session_id", session_id}});
  }

  if (status == AcctStatusOn || status == AcctStatusOff) {
    // Accounting-On/Off closes the NAS's sessions in memory first; they stay closed there even
    // when the store fails and no answer is sent.
    accounting_.CloseNas(ip);
    if (auto st = sessions_.CloseNasSessions(ip); !st) {
      logger::L().Warn("RADIUS accounting not stored",
                       {{"client_ip", ip}, {"error", st.error().Describe()}});
      return std::nullopt;
    }
    return NewAccountingResponse(request);
  }
  // When the tracker yields no session, nothing is stored, but the request is still answered.
  if (auto session = accounting_.ProcessAccounting(request, ip)) {
    if (auto st = sessions_.Persist(*session); !st) {
      // No answer: the NAS keeps the record and retransmits it (RFC 2866 section 2).
      logger::L().Warn("RADIUS accounting not stored",
                       {{"session_id", session_id}, {"error", st.error().Describe()}});
      return std::nullopt;
    }
  }
  return NewAccountingResponse(request);
}

}  // namespace korvane::radius
