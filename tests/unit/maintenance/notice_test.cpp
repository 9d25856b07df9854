/*
 * These tests cover the maintenance notice helpers. ParseTime reads times typed by an
 * administrator into UTC instants, and FormatLocal and FormatPushTime render them back in the
 * process zone. BuildStatus compares a Config's window with a given instant. The message builders
 * assemble email, SMS and push texts for the chosen language mode. The fixture pins TZ to a fixed
 * UTC+8 zone for each test and restores it afterwards, so text without an offset is read as
 * +08:00.
 */
#include "service/maintenance/notice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace korvane::service::maintenance {
namespace {

using std::chrono::seconds;

// Local times are read in a zone with an offset, so a forgotten conversion shows.
class Notice : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // In POSIX TZ syntax the sign is inverted, so "CST-8" means eight hours east of UTC; tzset
    // makes the C library read TZ again.
    setenv("TZ", "CST-8", 1);  // UTC+8 without needing the zone database
    tzset();
  }
  void TearDown() override {
    // The saved value is restored, or TZ is removed if it was unset before, so later tests see the
    // original zone.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// 2030-01-01T00:00:00Z
const TimePoint kNewYearUTC{seconds(1893456000)};

// ParseTime accepts ISO text with Z or a colon offset, with fractional seconds dropped. It also
// accepts local date-time with "T" or a space, with or without seconds. It rejects impossible
// dates, hour 25, slashes and an offset without a colon. FormatPushTime renders a parseable time
// as local "YYYY-MM-DD HH:MM". Other text is trimmed and its "T" replaced by a space, so " soon
// T-1 " becomes "soon  -1".
TEST_F(Notice, TimeFormsAndTheirZones) {
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"2030-01-01T08:00:00+08:00", kNewYearUTC},
      {"2030-01-01T00:00:00Z", kNewYearUTC},
      {"2030-01-01T00:00:00.250Z", kNewYearUTC},
      {"2029-12-31T19:00:00-05:00", kNewYearUTC},
      {"2030-01-01T08:00", kNewYearUTC},  // local (+08:00)
      {"2030-01-01 08:00:00", kNewYearUTC},
      {"2030-01-01 08:00", kNewYearUTC},
      {"", std::nullopt},
      {"2030-02-31 08:00", std::nullopt},
      {"2030-01-01 25:00", std::nullopt},
      {"2030/01/01 08:00", std::nullopt},
      {"2030-01-01T08:00:00+0800", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
  EXPECT_EQ(FormatLocal(kNewYearUTC), "2030-01-01T08:00:00+08:00");
  EXPECT_EQ(ParseTime(FormatLocal(kNewYearUTC + seconds(59))), kNewYearUTC + seconds(59));
  EXPECT_EQ(FormatPushTime("2030-01-01T00:00:00Z"), "2030-01-01 08:00");
  EXPECT_EQ(FormatPushTime(" soon T-1 "), "soon  -1");
}

// Only a lowercase "en" or "bilingual" survives, after trimming; anything else, "EN" included,
// becomes "zh".
TEST_F(Notice, LanguageModeIsExact) {
  for (auto [in, out] : {std::pair{"en", "en"},
                         {" bilingual ", "bilingual"},
                         {"EN", "zh"},
                         {"", "zh"},
                         {"fr", "zh"}}) {
    EXPECT_EQ(NormalizeLangMode(in), out) << in;
  }
}

// The window is half-open. The notice is upcoming only before start and active from start until
// just before end. It is neither once end is reached or when it is disabled. From 08:00 to 10:00
// local is 7200 seconds, so second 7199 is still active.
TEST_F(Notice, StatusFollowsTheClock) {
  Config c;
  c.enabled = true;
  c.start_at = "2030-01-01T08:00:00+08:00";
  c.end_at = "2030-01-01T10:00:00+08:00";
  struct Case {
    TimePoint now;
    bool enabled, active, upcoming;
  };
  const Case cases[] = {
      {kNewYearUTC - seconds(1), true, false, true},
      {kNewYearUTC, true, true, false},
      {kNewYearUTC + seconds(7199), true, true, false},
      {kNewYearUTC + seconds(7200), true, false, false},
      {kNewYearUTC - seconds(1), false, false, false},
  };
  for (const auto& k : cases) {
    c.enabled = k.enabled;
    auto s = BuildStatus(c, k.now);
    EXPECT_EQ(s.active, k.active);
    EXPECT_EQ(s.upcoming, k.upcoming);
  }
}

// In zh mode the texts use the Chinese bracket prefix, and the SMS shows start and end as entered
// while the push body reformats them. English mode falls back to the Chinese title when title_en
// is empty. Bilingual mode joins the two languages with " / " in subjects and titles and with " |
// " in the push body, whose English half here is a fixed sentence.
TEST_F(Notice, MessageTextsPerLanguage) {
  Config c;
  c.title = "数据库升级";
  c.message = "期间无法登录";
  c.start_at = "2030-01-01T08:00:00+08:00";
  c.end_at = "2030-01-01T10:00:00+08:00";
  c.email_lang_mode = "zh";
  EXPECT_EQ(EmailSubject(c), "【系统维护通知】数据库升级");
  EXPECT_EQ(
      SMSText(c),
      "【系统维护通知】数据库升级；开始：2030-01-01T08:00:00+08:00；结束：2030-01-01T10:00:00+"
      "08:00；期间无法登录");
  EXPECT_EQ(PushTitle(c), "数据库升级");
  EXPECT_EQ(PushBody(c), "期间无法登录 - 2030-01-01 08:00 至 2030-01-01 10:00");
  c.email_lang_mode = "en";
  EXPECT_EQ(EmailSubject(c), "[Maintenance Notice] 数据库升级") << "falls back to the title";
  EXPECT_EQ(PushBody(c), "期间无法登录 - 2030-01-01 08:00 to 2030-01-01 10:00");
  c.title_en = "Database upgrade";
  c.email_lang_mode = "bilingual";
  EXPECT_EQ(EmailSubject(c), "【系统维护通知 / Maintenance Notice】数据库升级 / Database upgrade");
  EXPECT_EQ(PushTitle(c), "数据库升级 / Database upgrade");
  EXPECT_EQ(PushBody(c),
            "期间无法登录（2030-01-01 08:00 至 2030-01-01 10:00） | Maintenance notification "
            "(2030-01-01 08:00 to 2030-01-01 10:00)");
}

// EmailBody HTML-escapes the title and message and turns newlines into <br> after escaping, so the
// tags it adds itself stay intact.
TEST_F(Notice, EmailBodyEscapesTheAdministratorsText) {
  Config c;
  c.title = "<script>x</script>";
  c.message = "line one\nline <two>";
  c.start_at = "a";
  c.end_at = "b";
  const std::string html = EmailBody(c);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("line one<br>line &lt;two&gt;"), std::string::npos);
  EXPECT_NE(html.find("请提前保存工作"), std::string::npos);
  EXPECT_NE(html.find("max-width:640px"), std::string::npos);
}

}  // namespace
}  // namespace korvane::service::maintenance
