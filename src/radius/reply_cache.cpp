/*
 * Remembers recent requests, keyed by sender and header fields, together with their state and
 * reply, under a single mutex. The caller calls Begin when a request arrives. When Begin reports
 * it fresh, the caller later calls Finish to store the reply or Abandon to forget the request so a
 * retransmission is decided again. Entries older than kWindow count as absent, and Begin removes
 * them in a sweep that runs at most once a second.
 */
#include "radius/reply_cache.hpp"

#include "logger/logger.hpp"

namespace korvane::radius {

std::string ReplyCache::Key(std::string_view sender, uint8_t code, uint8_t identifier,
                            const Authenticator& authenticator) {
  // The sender text comes before the '|' separator; the code, identifier and 16 authenticator
  // octets follow it as raw bytes.
  std::string key(sender);
  key.push_back('|');
  key.push_back(static_cast<char>(code));
  key.push_back(static_cast<char>(identifier));
  key.append(reinterpret_cast<const char*>(authenticator.data()), authenticator.size());
  return key;
}

ReplyCache::Lookup ReplyCache::Begin(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = entries_.find(key);
  // An entry older than the window counts as absent even if it has not been swept yet, and it is
  // overwritten below.
  if (it != entries_.end() && now - it->second.at < kWindow) {
    if (!it->second.done) return {Outcome::in_progress, {}};
    return {Outcome::cached, it->second.reply};
  }
  // The cap only blocks new keys; an expired entry under the same key reuses its slot.
  // warned_full_ is reset once there is room again, so the next time the cache fills, the warning
  // is logged again.
  if (entries_.size() >= cap_ && it == entries_.end()) {
    // Full of live entries: decide without remembering rather than refuse service.
    if (!warned_full_) {
      logger::L().Warn("RADIUS duplicate cache full", {{"cap", static_cast<int64_t>(cap_)}});
      warned_full_ = true;
    }
    return {Outcome::fresh, {}};
  }
  warned_full_ = false;
  // The time recorded is when the request was first seen, so the window is counted from the first
  // arrival, not from the decision.
  entries_[key] = Entry{now, false, {}};
  return {Outcome::fresh, {}};
}

void ReplyCache::Finish(const std::string& key, std::vector<uint8_t> reply) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The key may be gone, because it was swept or was never stored while the cache was full; the
  // reply is then simply not remembered.
  if (it == entries_.end()) return;
  it->second.done = true;
  it->second.reply = std::move(reply);
}

void ReplyCache::Abandon(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

size_t ReplyCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ReplyCache::SweepLocked(std::chrono::steady_clock::time_point now) {
  // The sweep scans the whole map, so it is limited to once a second rather than running on every
  // Begin.
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.at >= kWindow; });
}

}  // namespace korvane::radius
