#pragma once
// The directory connector: one connection per operation (plain, LDAP over TLS or StartTLS),
// an optional simple bind, the root DSE read of the connection test and paged subtree
// searches. Blocking: call it from the worker pool or a background thread, never an I/O thread.
#include "utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvane::service::ldap {

struct Connector {
  std::string host;
  int64_t port = 389;
  std::string bind_dn;    // empty: no bind
  std::string bind_pass;  // opened
  std::string tls_mode;   // normalised: "none", "ldaps" or "starttls"
  bool skip_verify = false;
  // Connecting and every request wait at most this long.
  std::chrono::seconds timeout{10};
};

// One search result entry; attribute names are lower-cased, so they match whatever case the
// server or the configuration writes them in.
struct Entry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attrs;
  // The first value of the attribute, trimmed; empty when absent.
  std::string First(std::string_view attr) const;
};

struct SearchOptions {
  // Stop once this many entries have arrived (0: all of them).
  size_t limit = 0;
  // Entries per page of the paged-results control.
  int page_size = 500;
};

// A bound on what one search may hold in memory.
inline constexpr size_t kMaxEntries = 200'000;

Status TestConnection(const Connector& c);
Result<std::vector<Entry>> SearchUsers(const Connector& c, const std::string& base_dn,
                                       const std::string& filter,
                                       const std::vector<std::string>& attributes,
                                       SearchOptions options = {});

}  // namespace korvane::service::ldap
