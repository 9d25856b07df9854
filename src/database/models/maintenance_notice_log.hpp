/*
 * Maps one maintenance-notice mailing onto maintenance_notice_logs. Each row records who triggered
 * it, the notice window, which channels were chosen, and the sent and failed counts per channel.
 */
#pragma once
// One row per maintenance notice sent.
#include "database/models/common.hpp"

namespace korvane::database::models {

struct MaintenanceNoticeLog {
  int64_t ID = 0;
  int64_t EnterpriseID = 0;
  int64_t TriggeredByUserID = 0;
  std::string TriggeredByUsername;
  std::string Title;
  std::string TitleEN;
  // Optional window bounds. StartAt and EndAt are each indexed on their own.
  OptTime StartAt;
  OptTime EndAt;
  std::string EmailLangMode;
  // These flags and the counters after them have no NOT NULL and no default in the table mapping.
  // Rows that do not set them may therefore hold NULL.
  bool BlockLogin = false;
  bool NotifyEmail = false;
  bool NotifySMS = false;
  bool NotifyPush = false;
  int64_t EmailSent = 0;
  int64_t EmailFailed = 0;
  int64_t SMSSent = 0;
  int64_t SMSFailed = 0;
  int64_t PushSent = 0;
  // "running" while the mailing sends (the counters grow), then "done", or "interrupted" when
  // the process stopped or the mailing ran out of time.
  std::string Status;
  // Optional, like StartAt and EndAt.
  OptTime FinishedAt;
  TimePoint CreatedAt{};

  static constexpr std::string_view TableName() { return "maintenance_notice_logs"; }
};
// In the table, Status defaults to 'done', not 'running', so a row inserted without a status reads
// as finished. CreatedAt is indexed, and the table has no updated column.
BOOST_DESCRIBE_STRUCT(MaintenanceNoticeLog, (),
                      (ID, EnterpriseID, TriggeredByUserID, TriggeredByUsername, Title, TitleEN,
                       StartAt, EndAt, EmailLangMode, BlockLogin, NotifyEmail, NotifySMS,
                       NotifyPush, EmailSent, EmailFailed, SMSSent, SMSFailed, PushSent, Status,
                       FinishedAt, CreatedAt))

KORVANE_TABLE(MaintenanceNoticeLog, "maintenance_notice_logs", C("ID", "id", "bigserial").PK(),
              C("EnterpriseID", "enterprise_id", "bigint").Index(),
              C("TriggeredByUserID", "triggered_by_user_id", "bigint").Index(),
              C("TriggeredByUsername", "triggered_by_username", "varchar(64)"),
              C("Title", "title", "varchar(255)"), C("TitleEN", "title_en", "varchar(255)"),
              C("StartAt", "start_at", "timestamptz").Index().OmitEmpty(),
              C("EndAt", "end_at", "timestamptz").Index().OmitEmpty(),
              C("EmailLangMode", "email_lang_mode", "varchar(16)"),
              C("BlockLogin", "block_login", "boolean"),
              C("NotifyEmail", "notify_email", "boolean"), C("NotifySMS", "notify_sms", "boolean"),
              C("NotifyPush", "notify_push", "boolean"), C("EmailSent", "email_sent", "bigint"),
              C("EmailFailed", "email_failed", "bigint"), C("SMSSent", "sms_sent", "bigint"),
              C("SMSFailed", "sms_failed", "bigint"), C("PushSent", "push_sent", "bigint"),
              C("Status", "status", "varchar(16)").Default("'done'"),
              C("FinishedAt", "finished_at", "timestamptz").OmitEmpty(),
              C("CreatedAt", "created_at", "timestamptz").Index().Created());

}  // namespace korvane::database::models
