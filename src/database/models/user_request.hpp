/*
 * Stores each request a portal user sends to administrators, with copies of the user's details,
 * plus its table metadata. None of the snapshot columns is NOT NULL, so the copy can be partial.
 * Status starts as 'pending' through its column default and, like type, user and creation time, is
 * indexed for filtering.
 */
#pragma once
// Requests end users send to administrators from the portal, with a snapshot of the user.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct UserRequest {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t UserID = 0;
  // Username, login name, employee id and email are each indexed on their own, so requests can be
  // found by any of them.
  std::string Username;
  std::string DisplayName;
  std::string LoginName;
  std::string EmployeeID;
  std::string Email;
  std::string Phone;
  std::string Role;
  // AccountStatus and MFAStatus are plain text here, unlike the numeric status fields on the user
  // row.
  std::string AccountStatus;
  std::string MFAStatus;
  OptTime LastLoginAt;
  std::string Type;
  std::string Description;
  std::string Status;
  std::string ProcessingNote;
  // Indexed, so the requests one administrator handled can be listed; ProcessedAt stays NULL until
  // set.
  int64_t ProcessedByUserID = 0;
  std::string ProcessedBy;
  OptTime ProcessedAt;
  std::string IPAddress;
  std::string UserAgent;
  // Indexed as well as stamped on insert by the data layer.
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static constexpr std::string_view TableName() { return "user_requests"; }
};
BOOST_DESCRIBE_STRUCT(UserRequest, (),
                      (ID, EnterpriseID, UserID, Username, DisplayName, LoginName, EmployeeID,
                       Email, Phone, Role, AccountStatus, MFAStatus, LastLoginAt, Type, Description,
                       Status, ProcessingNote, ProcessedByUserID, ProcessedBy, ProcessedAt,
                       IPAddress, UserAgent, CreatedAt, UpdatedAt))

KORVANE_TABLE(UserRequest, "user_requests", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").Index(),
              C("UserID", "user_id", "bigint").Index(),
              C("Username", "username", "varchar(64)").Index(),
              C("DisplayName", "display_name", "varchar(128)"),
              C("LoginName", "login_name", "varchar(128)").Index(),
              C("EmployeeID", "employee_id", "varchar(64)").Index(),
              C("Email", "email", "varchar(256)").Index(), C("Phone", "phone", "varchar(32)"),
              C("Role", "role", "varchar(32)"), C("AccountStatus", "account_status", "varchar(32)"),
              C("MFAStatus", "mfa_status", "varchar(32)"),
              C("LastLoginAt", "last_login_at", "timestamptz"),
              C("Type", "type", "varchar(32)").Index(), C("Description", "description", "text"),
              C("Status", "status", "varchar(32)").Default("'pending'").Index(),
              C("ProcessingNote", "processing_note", "text"),
              C("ProcessedByUserID", "processed_by_user_id", "bigint").Index(),
              C("ProcessedBy", "processed_by", "varchar(64)"),
              C("ProcessedAt", "processed_at", "timestamptz"),
              C("IPAddress", "ip_address", "varchar(64)"),
              C("UserAgent", "user_agent", "varchar(256)"),
              C("CreatedAt", "created_at", "timestamptz").Index().Created(),
              C("UpdatedAt", "updated_at", "timestamptz").Updated());

}  // namespace korvane::database::models
