// The pure rules of the integration channels: the country rule, destination masking, the order
// of name probes, the keyed code digest and the lines of the event export.
#include "service/integration/rules.hpp"
#include "api/handler/integration_handlers.hpp"
#include "utils/csv.hpp"
#include "utils/random.hpp"

#include <gtest/gtest.h>

namespace korvane::service::integration {
namespace {

// The table pins the three outcomes of DecideGeo. An allowed code passes with an empty reason. A
// code outside the list is blocked, and the reason carries the normalized code. A code that
// normalizes to "0" is not blocked and gets the reason "country code missing". When the rule is
// disabled, nothing is blocked. The " de " case shows that trimming and upper-casing happen before
// the lookup and before the reason is built.
TEST(CountryRule, TableOfCases) {
  const std::set<std::string> allowed = {"CN", "US"};
  struct Case {
    bool enabled;
    std::string code;
    bool blocked;
    std::string reason;
  } cases[] = {
      {true, "cn", false, ""},
      {true, " US ", false, ""},
      {true, "DE", true, "blocked by country policy: DE"},
      {true, " de ", true, "blocked by country policy: DE"},
      {true, "", false, "country code missing"},
      {true, "  ", false, "country code missing"},
      {true, "0", false, "country code missing"},
      {false, "DE", false, ""},
  };
  for (const auto& c : cases) {
    auto d = DecideGeo(c.enabled, allowed, c.code);
    EXPECT_EQ(d.blocked, c.blocked) << "'" << c.code << "' enabled=" << c.enabled;
    EXPECT_EQ(d.reason, c.reason) << "'" << c.code << "'";
  }
  // A list that could not be read is empty: every reported country is refused.
  EXPECT_TRUE(DecideGeo(true, {}, "CN").blocked);
  // NormalizeCountryCode trims any whitespace, tabs included, and upper-cases the rest. Empty
  // input becomes "0", the same token the table above reports as missing, so an empty report and a
  // literal "0" are treated alike.
  EXPECT_EQ(NormalizeCountryCode(" jp\t"), "JP");
  EXPECT_EQ(NormalizeCountryCode(""), "0");
}

// An email keeps its domain and up to two leading characters of the local part, followed by "***".
// "abcdefgh" keeps "ab", a two-letter local part keeps only "a", and so does a one-letter one.
// Text with no "@", a leading "@" or a second "@" comes back unchanged. A phone number of eight or
// more digits keeps its first three and last four digits with "****" between, so "12345678" loses
// only its "4". Seven digits stay as they are, and blank input trims to empty.
TEST(MessageDestination, Masking) {
  struct Case {
    std::string type, in, want;
  } cases[] = {
      {"email", "abcdefgh@example.com", "ab***@example.com"},
      {"email", "ab@example.com", "a***@example.com"},
      {"email", "a@example.com", "a***@example.com"},
      {"email", " abc@x.org ", "ab***@x.org"},
      {"email", "@example.com", "@example.com"},
      {"email", "a@b@c", "a@b@c"},
      {"email", "no-at-sign", "no-at-sign"},
      {"sms", "13812345678", "138****5678"},
      {"sms", "1234567", "1234567"},
      {"sms", "12345678", "123****5678"},
      {"sms", "   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskMessageDestination(c.type, c.in), c.want) << c.type << " " << c.in;
  }
}

TEST(LoginName, ProbesInOrder) {
  using P = std::vector<std::pair<std::string_view, std::string>>;
  EXPECT_EQ(LoginProbes("  "), P{});
  EXPECT_EQ(LoginProbes(" alice "),
            (P{{"username", "alice"}, {"login_name", "alice"}, {"employee_id", "alice"}}));
  EXPECT_EQ(LoginProbes("a@x.org"), (P{{"username", "a@x.org"},
                                       {"login_name", "a@x.org"},
                                       {"employee_id", "a@x.org"},
                                       {"email", "a@x.org"}}));
  EXPECT_EQ(LoginProbes("CORP\\bob"), (P{{"username", "CORP\\bob"},
                                         {"login_name", "CORP\\bob"},
                                         {"employee_id", "CORP\\bob"},
                                         {"login_name", "bob"},
                                         {"username", "bob"}}));
  // A trailing backslash names no account.
  EXPECT_EQ(LoginProbes("CORP\\").size(), 3u);
}

TEST(LoginName, PushProbesFollowTheShapeOfTheName) {
  using P = std::vector<std::pair<std::string_view, std::string>>;
  struct Case {
    std::string name;
    P want;
  } cases[] = {
      {"  ", {}},
      {" alice ", {{"login_name", "alice"}, {"username", "alice"}, {"employee_id", "alice"}}},
      {"a@b.org",
       {{"email", "a@b.org"},
        {"login_name", "a@b.org"},
        {"username", "a@b.org"},
        {"employee_id", "a@b.org"},
        {"login_name", "a"},
        {"username", "a"},
        {"employee_id", "a"}}},
      // A leading "@" leaves no local part to try.
      {"@b.org",
       {{"email", "@b.org"},
        {"login_name", "@b.org"},
        {"username", "@b.org"},
        {"employee_id", "@b.org"}}},
      {"CORP\\bob",
       {{"login_name", "CORP\\bob"},
        {"username", "CORP\\bob"},
        {"employee_id", "CORP\\bob"},
        {"login_name", "bob"},
        {"username", "bob"},
        {"employee_id", "bob"}}},
      {"CORP\\", {{"login_name", "CORP\\"}, {"username", "CORP\\"}, {"employee_id", "CORP\\"}}},
      {"00123", {{"employee_id", "00123"}, {"login_name", "00123"}, {"username", "00123"}}},
      // Full-width digits are digits too; a letter in front makes it an ordinary name.
      {"\uFF10\uFF11\uFF12",
       {{"employee_id", "\uFF10\uFF11\uFF12"},
        {"login_name", "\uFF10\uFF11\uFF12"},
        {"username", "\uFF10\uFF11\uFF12"}}},
      {"x00123", {{"login_name", "x00123"}, {"username", "x00123"}, {"employee_id", "x00123"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(PushLoginProbes(c.name), c.want) << c.name;
}

// AllDecimalDigits decodes the UTF-8 and accepts only text whose every code point is a decimal
// digit of some script, so digits of one to four bytes all pass. Superscripts, circled numbers,
// CJK numerals, spaces and letters fail. Empty text also fails, and so does malformed UTF-8 such
// as a cut-off sequence or an over-long encoding; it is refused rather than skipped.
TEST(LoginName, DecimalDigitsOfEveryScript) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"0123456789", true},
      {"\uFF10\uFF19", true},          // full-width
      {"\u0661\u0662\u0663", true},    // Arabic-Indic
      {"\u0967\u0968", true},          // Devanagari
      {"\U0001D7CE\U0001D7FF", true},  // mathematical digits, four bytes each
      {"", false},
      {"12a", false},
      {"\u00B2", false},  // superscript two is a number, not a decimal digit
      {"\u2460", false},  // circled one
      {"\u4E00", false},  // a CJK numeral
      {"1 2", false},
      {"\xEF\xBC", false},  // cut-off full-width digit
      {"\xC0\xB0", false},  // over-long encoding of "0"
  };
  for (const auto& c : cases) EXPECT_EQ(AllDecimalDigits(c.text), c.want) << c.text;
}

// The ring holds two 32-byte keys, with "v1" current. A digest is the key id and a colon followed
// by 64 characters, 3 + 64 = 67 in all, and it never contains the code. Matches trims the
// candidate before comparing. It requires the whole stored value, so a digest one character short
// fails. It looks the key up by the stored prefix, so an unknown id such as "v9" fails.
TEST(CodeDigest, KeyedAndComparedWholly) {
  crypto::KeyRing ring({{"v1", std::string(32, 'a')}, {"v2", std::string(32, 'b')}}, "v1");
  CodeDigester d(ring);
  auto stored = d.Digest("123456");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("v1:"));
  EXPECT_EQ(stored->size(), 3u + 64u);
  EXPECT_EQ(stored->find("123456"), std::string::npos);
  EXPECT_TRUE(d.Matches(*stored, "123456"));
  EXPECT_TRUE(d.Matches(*stored, " 123456\t"));
  EXPECT_FALSE(d.Matches(*stored, "123457"));
  EXPECT_FALSE(d.Matches(*stored, ""));
  EXPECT_FALSE(d.Matches(stored->substr(0, stored->size() - 1), "123456"));
  EXPECT_FALSE(d.Matches("", "123456"));
  EXPECT_FALSE(d.Matches("v9:" + stored->substr(3), "123456"));

  // A digest made before the current key changed is still checked under its own key, and a
  // digest under one key does not pass as another's.
  crypto::KeyRing rotated({{"v1", std::string(32, 'a')}, {"v2", std::string(32, 'b')}}, "v2");
  CodeDigester after(rotated);
  EXPECT_TRUE(after.Matches(*stored, "123456"));
  auto under_v2 = after.Digest("123456");
  ASSERT_TRUE(under_v2);
  EXPECT_NE(under_v2->substr(3), stored->substr(3));
  EXPECT_FALSE(d.Matches("v1:" + under_v2->substr(3), "123456"));

  // With no keys at all, Digest returns an empty result instead of a digest, so its result must be
  // checked before it is stored.
  crypto::KeyRing empty({}, "v1");
  EXPECT_FALSE(CodeDigester(empty).Digest("123456"));
}

// GeneratePasscode can return an empty result, hence the assert on each one. Every code has
// exactly six characters, each from '0' to '9'. More than 190 distinct codes in 200 draws is a
// loose check against repeats, not a test of the distribution.
TEST(Passcode, SixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = utils::GeneratePasscode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    for (char ch : *code) ASSERT_TRUE(ch >= '0' && ch <= '9') << *code;
    seen.insert(*code);
  }
  EXPECT_GT(seen.size(), 190u);
}

// GeoEventCsvCells turns one login event into nine cells with the detail last, and a blank detail
// falls back to the block reason. The writer puts an apostrophe in front of any cell that starts
// with "=", "-", "@", "+", a tab or a carriage return, and applies CSV quoting afterwards. That is
// why the HYPERLINK cell has the apostrophe just inside its opening double quote, with its inner
// quotes doubled.
TEST(EventExport, DetailFallsBackToReasonAndFormulasAreDefused) {
  database::models::AuthLoginEvent e;
  e.Username = "=HYPERLINK(\"http://x\")";
  e.AuthType = "totp";
  e.Stage = "verify";
  e.ClientIP = "10.0.0.1";
  e.CountryCode = "DE";
  e.Address = "-1+2";
  e.Result = "blocked";
  e.BlockReason = "blocked by country policy: DE";
  e.Detail = "  ";
  auto cells = api::handler::GeoEventCsvCells(e);
  ASSERT_EQ(cells.size(), 9u);
  EXPECT_EQ(cells[8], "blocked by country policy: DE");
  e.Detail = "@SUM(A1)";
  cells = api::handler::GeoEventCsvCells(e);
  EXPECT_EQ(cells[8], "@SUM(A1)");

  std::string out;
  utils::CsvWriter(out).Row(cells);
  EXPECT_NE(out.find(",\"'=HYPERLINK(\"\"http://x\"\")\",totp,"), std::string::npos) << out;
  EXPECT_NE(out.find(",'-1+2,blocked,'@SUM(A1)\n"), std::string::npos) << out;
  // A cell that starts with a tab or carriage return may also be wrapped in double quotes, so a
  // leading quote is stripped before checking that the apostrophe comes first.
  for (std::string lead : {"+", "\t", "\r"}) {
    std::string cell = utils::CsvCell(lead + "x");
    if (cell.front() == '"') cell.erase(0, 1);
    EXPECT_EQ(cell.substr(0, 2), "'" + lead) << cell;
  }
}

}  // namespace
}  // namespace korvane::service::integration
