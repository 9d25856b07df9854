/*
 * Decides what gets stored for a given password. A bcrypt hash of the right shape with an allowed
 * cost is kept as given; anything else is hashed.
 */
#include "service/user/password_rule.hpp"

#include "crypto/password.hpp"

namespace korvane::service::user {

namespace {

bool IsBcryptBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

}  // namespace

bool IsBcryptHash(std::string_view v) {
  if (v.size() != 60 || v[0] != '$' || v[1] != '2') return false;
  if (v[2] != 'a' && v[2] != 'b' && v[2] != 'y') return false;
  // Positions 3 and 6 are the separators on either side of the two cost digits at 4 and 5.
  if (v[3] != '$' || v[6] != '$') return false;
  if (v[4] < '0' || v[4] > '9' || v[5] < '0' || v[5] > '9') return false;
  for (size_t i = 7; i < v.size(); ++i) {
    if (!IsBcryptBase64(v[i])) return false;
  }
  return true;
}

Result<std::string> StoredPassword(std::string_view given) {
  if (IsBcryptHash(given)) {
    // A cost that cannot be read becomes 0, which is below the minimum, so such a hash is refused
    // as well.
    int cost = crypto::BcryptCost(given).value_or(0);
    if (cost < crypto::kMinBcryptCost || cost > crypto::kMaxBcryptCost) {
      return Fail(Error::Invalid("密码哈希的计算成本必须在 4 到 14 之间"));
    }
    return std::string(given);
  }
  return crypto::HashPassword(given);
}

}  // namespace korvane::service::user
