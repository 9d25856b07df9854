#pragma once
// Enterprises (tenants): creation with a fresh API key, listing, lookup.
#include "database/db.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::service::enterprise {

struct Enterprise {
  int64_t id = 0;
  std::string name;
  std::string api_key;
  int64_t max_users = 100;
  int status = 1;
  TimePoint created_at{};
  TimePoint updated_at{};
};

struct EnterprisePage {
  std::vector<Enterprise> list;
  int64_t total = 0;
};

// The record's JSON; `api_key` is left out when empty.
boost::json::object EnterpriseJson(const Enterprise& e);
// First 8 characters and 32 asterisks; "****" for a key shorter than 8.
std::string MaskAPIKey(std::string_view key);

class EnterpriseService {
 public:
  explicit EnterpriseService(std::shared_ptr<database::DB> db,
                             const Clock& clock = SystemClock::Instance());

  // max_users 0 becomes 100; an empty api_key gets 64 random hexadecimal digits.
  Result<Enterprise> Create(Enterprise e);
  Result<Enterprise> Get(int64_t id);
  Result<EnterprisePage> List(int page, int page_size);

 private:
  std::shared_ptr<database::DB> db_;
  const Clock& clock_;
};

}  // namespace korvane::service::enterprise
