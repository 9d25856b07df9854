#pragma once
// The in-memory view of open accounting sessions, keyed by the reporting NAS's address and the
// Acct-Session-Id (two NASes may well reuse the same session ids).
#include "radius/packet.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvane::radius {

struct SessionInfo {
  std::string SessionID;
  std::string Username;
  std::string ClientIP;  // the NAS's source address
  std::string NASIPAddress;
  std::string NASIdentifier;
  std::string CalledStationID;
  std::string CallingStationID;
  uint32_t AcctStatusType = 0;
  uint64_t AcctInputOctets = 0;
  uint64_t AcctOutputOctets = 0;
  uint32_t AcctSessionTime = 0;
  uint32_t AcctInputPackets = 0;
  uint32_t AcctOutputPackets = 0;
  uint32_t TerminateCause = 0;
  TimePoint LastSeen;
};

// Persists accounting outcomes. A failure means the NAS gets no Accounting-Response and will
// retransmit (RFC 2866 section 2).
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Status Persist(const SessionInfo& session) = 0;
  // Accounting-On/Off: every open session reported by that NAS is over.
  virtual Status CloseNasSessions(const std::string& client_ip) = 0;
};

class AccountingManager {
 public:
  // Sessions not heard of for this long are forgotten (their rows stay).
  static constexpr std::chrono::hours kIdleLimit{48};

  AccountingManager(const Clock& clock, size_t cap) : clock_(clock), cap_(cap) {}

  // Updates the table from one Accounting-Request; the session to record, or nullopt when
  // nothing is to be recorded (no session id, unknown status type, Accounting-On/Off).
  std::optional<SessionInfo> ProcessAccounting(const Packet& request, const std::string& client_ip);
  // Drops the open sessions of a NAS (Accounting-On/Off).
  void CloseNas(const std::string& client_ip);
  size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // client address, session id
  void SweepLocked(TimePoint now);

  const Clock& clock_;
  size_t cap_;
  mutable std::mutex mu_;
  std::map<Key, SessionInfo> sessions_;
  TimePoint last_sweep_{};
};

// Counter of a 32-bit attribute extended by its gigaword attribute (RFC 2869 section 5.1).
uint64_t OctetCounter(const Packet& p, AttributeType octets, AttributeType gigawords);
// NAS-IP-Address as dotted decimal; empty when absent or not 4 octets.
std::string NasIPText(const Packet& p);

}  // namespace korvane::radius
