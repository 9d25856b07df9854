#pragma once
// Enterprises (tenants): creation with a fresh API key, listing, lookup.
#include "database/models/enterprise.hpp"
#include "repository/enterprise_repo.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::service::enterprise {

using database::models::Enterprise;

struct EnterprisePage {
  std::vector<Enterprise> list;
  int64_t total = 0;
};

// The record's JSON; `api_key` is left out when empty.
boost::json::object EnterpriseJson(const Enterprise& e);
// First 8 characters and 32 asterisks; "****" for a key shorter than 8; empty for no key.
std::string MaskAPIKey(std::string_view key);

class EnterpriseService {
 public:
  explicit EnterpriseService(repository::EnterpriseRepo& repo) : repo_(repo) {}

  // max_users 0 becomes 100; an empty api_key gets 64 random hexadecimal digits.
  Result<Enterprise> Create(Enterprise e);
  Result<Enterprise> Get(int64_t id);
  // A fresh key replaces the old one at once; returns the new key.
  Result<std::string> RotateAPIKey(int64_t id);
  Result<EnterprisePage> List(int page, int page_size);

 private:
  repository::EnterpriseRepo& repo_;
};

}  // namespace korvane::service::enterprise
