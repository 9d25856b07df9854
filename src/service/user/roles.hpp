#pragma once
// The console's role ladder and the rules that keep a caller from reaching above itself.
#include <string_view>

namespace korvane::service::user {

inline constexpr std::string_view kSuperAdmin = "super_admin";
inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kHelpdesk = "helpdesk";
inline constexpr std::string_view kAuditor = "auditor";
inline constexpr std::string_view kUser = "user";

// super_admin 4, admin 3, helpdesk 2, auditor 1; "user" and any unknown free-text role 0,
// since the role guards admit exact console role names only.
int RoleRank(std::string_view role);

// helpdesk, auditor, admin, super_admin: accounts that must have a password.
bool IsConsoleRole(std::string_view role);

// The five roles an import accepts.
bool IsKnownRole(std::string_view role);

// A caller may give an account only a role at or below its own.
bool CanGrantRole(std::string_view caller_role, std::string_view role);

// Only a super_admin may change, reset, disable or delete a super_admin; below that, every
// console role that reaches a write route may act on any account of its enterprise.
bool CanManage(std::string_view caller_role, std::string_view target_role);

// Resetting MFA: helpdesk may not reset an admin or super_admin; others follow CanManage.
bool CanResetMFA(std::string_view caller_role, std::string_view target_role);

}  // namespace korvane::service::user
