/*
 * Holds each user's unconfirmed seed in a map behind one mutex, and Save, Get and Clear each take
 * that lock. Every path that drops a secret overwrites its bytes with OPENSSL_cleanse first: an
 * overwrite, an expiry, a Clear and the destructor.
 */
#include "repository/pending_seed_store.hpp"

#include <openssl/crypto.h>

namespace korvane::repository {
namespace {

// Seeds are credentials: wipe them when they leave the store.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

PendingSeedStore::~PendingSeedStore() {
  for (auto& [id, e] : entries_) Wipe(e.secret);
}

PendingSeedStore& PendingSeedStore::Instance() {
  static PendingSeedStore store;
  return store;
}

void PendingSeedStore::Save(int64_t user_id, const std::string& secret) {
  std::lock_guard lock(mu_);
  auto& e = entries_[user_id];
  Wipe(e.secret);
  e.secret = secret;
  e.expires_at = clock_.Now() + kLifetime;
}

std::string PendingSeedStore::Get(int64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return {};
  // The test is strictly after, so an entry saved at 12:00:00 is still returned at exactly
  // 12:10:00 and is removed from 12:10:01 on.
  if (clock_.Now() > it->second.expires_at) {
    Wipe(it->second.secret);
    entries_.erase(it);
    return {};
  }
  return it->second.secret;
}

void PendingSeedStore::Clear(int64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return;
  Wipe(it->second.secret);
  entries_.erase(it);
}

}  // namespace korvane::repository
