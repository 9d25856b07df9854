/*
 * Turns a stored maintenance configuration into its public status and the texts of its messages.
 * Times are read by ParseTime, which tries RFC 3339 with an offset before the three local forms.
 * FormatLocal writes times back in the server's zone with its offset, and that output is accepted
 * again by the RFC 3339 path. BuildStatus compares the parsed window with a given instant. The
 * e-mail, SMS and push builders choose their language from email_lang_mode and, through Or, fall
 * back from each empty English text to the Chinese one.
 */
#include "service/maintenance/notice.hpp"

#include "service/notify/codec.hpp"
#include "utils/strings.hpp"

#include <cstdio>
#include <ctime>

namespace korvane::service::maintenance {

namespace {

// Returns a reference to one of its arguments, so both must outlive the result; the callers pass
// Config fields or function-level statics.
const std::string& Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// Escapes text for HTML and keeps its line breaks.
std::string Html(std::string_view s) {
  std::string out;
  // Escapes first and inserts the tags afterwards, so the inserted "<br>" itself is never escaped.
  for (char ch : notify::HtmlEscape(s)) {
    if (ch == '\n') {
      out += "<br>";
    } else {
      out += ch;
    }
  }
  return out;
}

bool Digits(std::string_view s, size_t from, size_t n) {
  // The bounds check comes first, so a short string is rejected rather than read past its end;
  // from + n equal to the size is still allowed.
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
int Num(std::string_view s, size_t from, size_t n) {
  // Does no validation and relies on Digits having checked the range: "0830" from 0 with n 2 gives
  // 8.
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// "YYYY-MM-DD?HH:MM" with `sep` at 10; `seconds` adds ":SS". Fills `tm`; false on any mismatch.
bool ParseLocalForm(std::string_view s, char sep, bool seconds, std::tm& tm) {
  // 16 characters for "2030-01-01T08:00", 19 when ":SS" follows.
  const size_t len = seconds ? 19 : 16;
  if (s.size() != len || s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':') return false;
  if (!Digits(s, 0, 4) || !Digits(s, 5, 2) || !Digits(s, 8, 2) || !Digits(s, 11, 2) ||
      !Digits(s, 14, 2)) {
    return false;
  }
  if (seconds && (s[16] != ':' || !Digits(s, 17, 2))) return false;
  tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so "2030-03-05" gives 130 and 2.
  tm.tm_year = Num(s, 0, 4) - 1900;
  tm.tm_mon = Num(s, 5, 2) - 1;
  tm.tm_mday = Num(s, 8, 2);
  tm.tm_hour = Num(s, 11, 2);
  tm.tm_min = Num(s, 14, 2);
  tm.tm_sec = seconds ? Num(s, 17, 2) : 0;
  // Only coarse ranges are checked: a second of 60 is admitted, and a day the month lacks, such as
  // 02-31, passes this test.
  return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
         tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Whether mktime kept the fields (refuses 2030-02-31 and the like).
std::optional<TimePoint> FromLocal(std::tm tm) {
  std::tm want = tm;
  // -1 lets mktime decide whether daylight saving applies at that local time instead of assuming
  // either.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime normalises out-of-range days, so 2030-02-31 comes back as 2030-03-03; the changed day
  // and month reveal it.
  if (t == -1 || tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  std::tm tm{};
  // 20 characters is the shortest accepted form, "2030-01-01T08:00:00Z"; its first 19 must be the
  // seconds form with "T".
  if (s.size() < 20 || !ParseLocalForm(s.substr(0, 19), 'T', true, tm)) return std::nullopt;
  size_t i = 19;
  // Fractional digits are skipped, so the result keeps whole seconds only.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             Digits(zone, 1, 2) && Digits(zone, 4, 2)) {
    // Offset in seconds, negative west of UTC: "+08:00" gives 28800 and "-05:30" gives -19800.
    offset = (Num(zone, 1, 2) * 60 + Num(zone, 4, 2)) * 60L * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, and subtracting the offset turns the wall time into the
  // instant: 08:00:00+08:00 becomes 00:00:00Z.
  const std::time_t t = timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t - offset);
}

}  // namespace

std::optional<TimePoint> ParseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // RFC 3339 is tried first; a 19-character "T" form without an offset matches none of the
  // patterns and yields nullopt.
  if (auto t = ParseRFC3339(text)) return t;
  std::tm tm{};
  // The local forms go through FromLocal, so they are read in the server's zone and impossible
  // dates are refused.
  if (ParseLocalForm(text, 'T', false, tm)) return FromLocal(tm);
  if (ParseLocalForm(text, ' ', true, tm)) return FromLocal(tm);
  if (ParseLocalForm(text, ' ', false, tm)) return FromLocal(tm);
  return std::nullopt;
}

std::string FormatLocal(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff, filled by localtime_r, is the zone's offset east of UTC in seconds for that
  // instant, daylight saving included.
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  char zone[32];
  // The absolute value is split into hours and minutes: 19800 gives 05 and 30, so an offset of
  // -19800 prints "-05:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return std::string(date) + zone;
}

std::string FormatPushTime(std::string_view text) {
  if (auto t = ParseTime(utils::Trimmed(text))) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm);
    return out;
  }
  std::string s = utils::Trimmed(text);
  // Every "T" in the unparsed text is replaced, not only one between date and time.
  for (auto& ch : s) {
    if (ch == 'T') ch = ' ';
  }
  return s;
}

std::string NormalizeLangMode(std::string_view mode) {
  const std::string m = utils::Trimmed(mode);
  return m == "en" || m == "bilingual" ? m : "zh";
}

PublicStatus BuildStatus(const Config& c, TimePoint now) {
  PublicStatus s;
  s.enabled = c.enabled;
  const auto start = ParseTime(c.start_at);
  const auto end = ParseTime(c.end_at);
  // Active needs both ends parsed and now in the half-open window [start, end), so at the end
  // instant itself it is already false.
  s.active = c.enabled && start && end && now >= *start && now < *end;
  // Needs only a parseable start, so it can be true while an unparseable end keeps active false.
  s.upcoming = c.enabled && start && now < *start;
  s.title = c.title;
  s.message = c.message;
  s.start_at = c.start_at;
  s.end_at = c.end_at;
  s.block_login = c.block_login;
  s.allow_super_admin = c.allow_super_admin;
  s.last_notified_at = c.last_notified_at;
  return s;
}

std::string EmailSubject(const Config& c) {
  if (c.email_lang_mode == "en") return "[Maintenance Notice] " + Or(c.title_en, c.title);
  if (c.email_lang_mode == "bilingual") {
    return "【系统维护通知 / Maintenance Notice】" + c.title + " / " + Or(c.title_en, c.title);
  }
  return "【系统维护通知】" + c.title;
}

std::string EmailBody(const Config& c) {
  // Times appear as stored, not reformatted as in the push body.
  const std::string zh_times = "开始时间：" + c.start_at + "\n结束时间：" + c.end_at;
  const std::string en_times = "Start Time: " + c.start_at + "\nEnd Time: " + c.end_at;
  auto block = [](const std::string& title, const std::string& message, const std::string& times,
                  bool boxed) {
    std::string out = boxed ? "<div style=\"background:#ffffff;border-radius:8px;padding:16px;"
                              "margin-bottom:12px\">"
                            : "";
    out += "<h2 style=\"margin:0 0 12px\">" + Html(title) + "</h2>";
    out += "<p style=\"white-space:pre-line\">" + Html(message) + "</p>";
    out += "<p style=\"white-space:pre-line\">" + Html(times) + "</p>";
    if (boxed) out += "</div>";
    return out;
  };
  // The bilingual layout is wider, 720 against 640 pixels, and puts each language in its own white
  // card.
  const bool bilingual = c.email_lang_mode == "bilingual";
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"></head><body>"
      "<div style=\"max-width:" +
      std::string(bilingual ? "720" : "640") +
      "px;margin:0 auto;background:#f4f5f7;border-radius:12px;padding:24px;"
      "font-family:sans-serif;color:#1f2933\">";
  if (bilingual) {
    html += block(c.title, c.message, zh_times, true);
    html += block(Or(c.title_en, c.title), Or(c.message_en, c.message), en_times, true);
  } else if (c.email_lang_mode == "en") {
    html += block(Or(c.title_en, c.title), Or(c.message_en, c.message), en_times, false);
    // The closing advice line appears only in the single-language layouts.
    html +=
        "<p style=\"font-size:12px;color:#6b7280\">Please save your work in advance and sign "
        "in again after the maintenance window ends.</p>";
  } else {
    html += block(c.title, c.message, zh_times, false);
    html +=
        "<p style=\"font-size:12px;color:#6b7280\">请提前保存工作，并在维护窗口结束后重新登录系统。"
        "</p>";
  }
  return html + "</div></body></html>";
}

std::string SMSText(const Config& c) {
  // Always uses the Chinese title and message and the stored time strings, whatever
  // email_lang_mode says.
  return "【系统维护通知】" + c.title + "；开始：" + c.start_at + "；结束：" + c.end_at + "；" +
         c.message;
}

std::string PushTitle(const Config& c) {
  static const std::string zh = "维护通知", en = "Maintenance Notice";
  // Falls back twice: English title, then Chinese title, then the fixed English text.
  if (c.email_lang_mode == "en") return Or(c.title_en, Or(c.title, en));
  if (c.email_lang_mode == "bilingual") return Or(c.title, zh) + " / " + Or(c.title_en, en);
  return Or(c.title, zh);
}

std::string PushBody(const Config& c) {
  // A parseable stored time appears as local "YYYY-MM-DD HH:MM".
  const std::string start = FormatPushTime(c.start_at), end = FormatPushTime(c.end_at);
  static const std::string zh = "系统维护通知";
  if (c.email_lang_mode == "en") {
    static const std::string en = "Maintenance window is scheduled.";
    return Or(c.message_en, Or(c.message, en)) + " - " + start + " to " + end;
  }
  if (c.email_lang_mode == "bilingual") {
    static const std::string en = "Maintenance notification";
    return Or(c.message, zh) + "（" + start + " 至 " + end + "） | " + Or(c.message_en, en) + " (" +
           start + " to " + end + ")";
  }
  return Or(c.message, zh) + " - " + start + " 至 " + end;
}

std::map<std::string, std::string> PushData(const Config& c) {
  // Every value is a string, so block_login is spelled "true" or "false"; lang_mode carries the
  // e-mail mode, which the push texts also follow.
  return {{"notify_type", "maintenance"},
          {"title", c.title},
          {"title_en", c.title_en},
          {"message", c.message},
          {"message_en", c.message_en},
          {"start_at", c.start_at},
          {"end_at", c.end_at},
          {"block_login", c.block_login ? "true" : "false"},
          {"lang_mode", c.email_lang_mode}};
}

}  // namespace korvane::service::maintenance
