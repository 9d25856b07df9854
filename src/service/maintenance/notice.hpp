#pragma once
// A maintenance announcement: its configuration as stored in the "maintenance" settings, the
// public status computed from it and the clock, and the texts of its e-mail, SMS and push
// messages. Pure functions; times without an offset are read in the server's local zone.
#include "utils/clock.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::service::maintenance {

struct Config {
  bool enabled = false;
  std::string title, message, title_en, message_en;
  std::string email_lang_mode = "zh";  // "zh", "en" or "bilingual"
  std::string start_at, end_at;        // RFC 3339 with offset, as stored
  bool block_login = false;
  bool allow_super_admin = true;
  bool notify_email = false, notify_sms = false, notify_push = true;
  std::string last_notified_at;
};

struct PublicStatus {
  bool enabled = false, active = false, upcoming = false;
  std::string title, message, start_at, end_at;
  bool block_login = false, allow_super_admin = true;
  std::string last_notified_at;
};

// RFC 3339 with offset, "YYYY-MM-DDTHH:MM", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM"; the
// forms without offset in local time. nullopt for anything else.
std::optional<TimePoint> ParseTime(std::string_view text);
// RFC 3339 in the local zone with its offset ("2030-01-01T08:00:00+08:00").
std::string FormatLocal(TimePoint t);
// "2030-01-01 08:00" in local time for a parseable text, else the text with "T" as a blank.
std::string FormatPushTime(std::string_view text);
// Exactly "en", "zh" or "bilingual" after trimming; anything else "zh".
std::string NormalizeLangMode(std::string_view mode);

PublicStatus BuildStatus(const Config& c, TimePoint now);

std::string EmailSubject(const Config& c);
std::string EmailBody(const Config& c);
std::string SMSText(const Config& c);
std::string PushTitle(const Config& c);
std::string PushBody(const Config& c);
// The data of the push notice: notify_type "maintenance", the stored texts and times,
// block_login "true"/"false" and lang_mode.
std::map<std::string, std::string> PushData(const Config& c);

// What the push part of a mailing did: devices targeted, sent and failed, by platform, and at
// most five failure samples ("<device id>/<platform>: <error>").
struct PushDeliveryStats {
  int64_t targeted_total = 0, targeted_ios = 0, targeted_android = 0;
  int64_t sent_total = 0, sent_ios = 0, sent_android = 0;
  int64_t failed_total = 0;
  std::vector<std::string> failure_samples;
};
inline constexpr size_t kMaxPushFailureSamples = 5;

}  // namespace korvane::service::maintenance
