/*
 * Turns role names into ranks and compares the ranks to decide what a caller may grant, manage or
 * reset.
 */
#include "service/user/roles.hpp"

namespace korvane::service::user {

int RoleRank(std::string_view role) {
  if (role == kSuperAdmin) return 4;
  if (role == kAdmin) return 3;
  if (role == kHelpdesk) return 2;
  if (role == kAuditor) return 1;
  return 0;
}

bool IsConsoleRole(std::string_view role) { return RoleRank(role) > 0; }

bool IsKnownRole(std::string_view role) { return role == kUser || RoleRank(role) > 0; }

bool CanGrantRole(std::string_view caller_role, std::string_view role) {
  // Helpdesk (2) may grant auditor (1) or user (0) but not admin (3). A caller of rank 0 may grant
  // nothing.
  return RoleRank(role) <= RoleRank(caller_role) && RoleRank(caller_role) > 0;
}

bool CanManage(std::string_view caller_role, std::string_view target_role) {
  if (target_role == kSuperAdmin) return caller_role == kSuperAdmin;
  return RoleRank(caller_role) > 0;
}

bool CanResetMFA(std::string_view caller_role, std::string_view target_role) {
  // This runs before CanManage, so helpdesk is refused an admin target even though CanManage alone
  // would allow it.
  if (caller_role == kHelpdesk && RoleRank(target_role) >= RoleRank(kAdmin)) return false;
  return CanManage(caller_role, target_role);
}

}  // namespace korvane::service::user
