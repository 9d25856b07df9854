/*
 * Turns Accounting-Request packets into session records and keeps the open sessions in a map,
 * keyed by NAS address and session id, under one mutex. Start creates an entry, Interim-Update
 * refreshes the counters of a known entry, and Stop removes the entry and returns it with final
 * counters. Entries idle past kIdleLimit are swept on the request path at most once a minute. The
 * returned SessionInfo is what the caller records; the map only mirrors open sessions and holds at
 * most cap_ of them.
 */
#include "radius/accounting.hpp"

#include "logger/logger.hpp"

namespace korvane::radius {
namespace {

// A missing attribute gives an empty string, so callers treat absent and empty alike.
std::string Text(const Packet& p, AttributeType t) {
  auto v = p.GetAttribute(t);
  return v ? std::string(*v) : std::string();
}

void SetCounters(SessionInfo& s, const Packet& p) {
  s.AcctInputOctets = OctetCounter(p, AttrAcctInputOctets, AttrAcctInputGigawords);
  s.AcctOutputOctets = OctetCounter(p, AttrAcctOutputOctets, AttrAcctOutputGigawords);
  s.AcctSessionTime = ReadUint32(p.GetAttribute(AttrAcctSessionTime));
  s.AcctInputPackets = ReadUint32(p.GetAttribute(AttrAcctInputPackets));
  s.AcctOutputPackets = ReadUint32(p.GetAttribute(AttrAcctOutputPackets));
}

}  // namespace

uint64_t OctetCounter(const Packet& p, AttributeType octets, AttributeType gigawords) {
  // Gigawords carry the high 32 bits: gigawords 2 and octets 5 give 2 × 2^32 + 5 = 8589934597.
  return (uint64_t{ReadUint32(p.GetAttribute(gigawords))} << 32) |
         ReadUint32(p.GetAttribute(octets));
}

std::string NasIPText(const Packet& p) {
  auto v = p.GetAttribute(AttrNASIPAddress);
  // Any length other than 4, such as an IPv6 value, gives empty text rather than a partial
  // address.
  if (!v || v->size() != 4) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(v->data());
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::optional<SessionInfo> AccountingManager::ProcessAccounting(const Packet& p,
                                                                const std::string& client_ip) {
  std::string session_id = Text(p, AttrAcctSessionId);
  // Without a session id no key can be formed, so the request is not recorded at all.
  if (session_id.empty()) return std::nullopt;
  uint32_t status = ReadUint32(p.GetAttribute(AttrAcctStatusType));
  if (status != AcctStatusStart && status != AcctStatusStop && status != AcctStatusInterim) {
    return std::nullopt;
  }
  TimePoint now = clock_.Now();
  Key key{client_ip, session_id};

  // The lambda captures `now` and the packet, so it builds the same start record wherever it is
  // called below.
  auto fresh = [&] {
    SessionInfo s;
    s.SessionID = session_id;
    s.Username = Text(p, AttrUserName);
    s.ClientIP = client_ip;
    s.NASIPAddress = NasIPText(p);
    s.NASIdentifier = Text(p, AttrNASIdentifier);
    s.CalledStationID = Text(p, AttrCalledStationId);
    s.CallingStationID = Text(p, AttrCallingStationId);
    s.AcctStatusType = AcctStatusStart;
    s.LastSeen = now;
    return s;
  };

  std::lock_guard lock(mu_);
  // Sweeping before the lookup means an entry idle past the limit counts as unknown for this
  // request.
  SweepLocked(now);
  auto it = sessions_.find(key);
  if (status == AcctStatusStop) {
    SessionInfo s;
    if (it != sessions_.end()) {
      s = std::move(it->second);
      sessions_.erase(it);
    } else {
      s.SessionID = session_id;
      s.Username = Text(p, AttrUserName);
      s.ClientIP = client_ip;
    }
    s.AcctStatusType = AcctStatusStop;
    SetCounters(s, p);
    s.TerminateCause = ReadUint32(p.GetAttribute(AttrAcctTerminateCause));
    s.LastSeen = now;
    return s;
  }
  if (status == AcctStatusInterim && it != sessions_.end()) {
    it->second.AcctStatusType = AcctStatusInterim;
    SetCounters(it->second, p);
    it->second.LastSeen = now;
    return it->second;
  }
  // Start, or an Interim-Update for a session we have not seen: recorded as a start.
  SessionInfo s = fresh();
  // When the table is full, a new session is still returned for recording and only in-memory
  // tracking is skipped; an existing key is replaced even when full.
  if (it == sessions_.end() && sessions_.size() >= cap_) {
    logger::L().Warn("RADIUS accounting table full, session not tracked in memory",
                     {{"cap", static_cast<int64_t>(cap_)}, {"session_id", session_id}});
    return s;
  }
  // A repeated Start for a known key replaces the entry with zeroed counters.
  sessions_[key] = s;
  return s;
}

void AccountingManager::CloseNas(const std::string& client_ip) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.first.first == client_ip; });
}

size_t AccountingManager::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void AccountingManager::SweepLocked(TimePoint now) {
  // Sweeping every call would make each request walk the whole table; once a minute is enough.
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  // With a 48-hour limit, an entry last seen 49 hours before now is dropped, and one seen 47 hours
  // before is kept.
  std::erase_if(sessions_, [now](const auto& kv) { return now - kv.second.LastSeen > kIdleLimit; });
}

}  // namespace korvane::radius
