/*
 * Appends the target account id to an audit detail: "reset" and 7 give "reset; target_user_id=7".
 */
#include "service/user/audit_entry.hpp"

namespace korvane::service::user {

std::string WithTarget(std::string_view detail, int64_t target_user_id) {
  return std::string(detail) + "; target_user_id=" + std::to_string(target_user_id);
}

}  // namespace korvane::service::user
