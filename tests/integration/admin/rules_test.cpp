// Pure rules of user administration: the CSV reader, the stored-password rule, the role ladder
// and literal search patterns.
#include "repository/user_repo.hpp"
#include "service/user/csv.hpp"
#include "service/user/password_rule.hpp"
#include "service/user/roles.hpp"

#include "crypto/password.hpp"

#include <gtest/gtest.h>

namespace su = korvane::service::user;

namespace {

// Keeps only the fields so comparisons ignore source line numbers.
std::vector<std::vector<std::string>> Fields(const std::vector<su::CSVLine>& lines) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : lines) out.push_back(l.fields);
  return out;
}

TEST(CSV, ReadsWellFormedFiles) {
  struct Case {
    std::string name, text;
    std::vector<std::vector<std::string>> want;
    std::vector<size_t> lines;
  };
  const Case cases[] = {
      {"lf and crlf", "a,b\r\nc,d\ne,f", {{"a", "b"}, {"c", "d"}, {"e", "f"}}, {1, 2, 3}},
      {"blank lines skipped", "\na,b\n\r\n\nc,d\n", {{"a", "b"}, {"c", "d"}}, {2, 5}},
      {"quoted comma, quote and newline",
       "x,\"a,\"\"b\"\"\nc\"\ny,z\n",
       {{"x", "a,\"b\"\nc"}, {"y", "z"}},
       {1, 3}},
      {"empty fields", ",\n,", {{"", ""}, {"", ""}}, {1, 2}},
      {"byte order mark", "\xEF\xBB\xBFname\nbob", {{"name"}, {"bob"}}, {1, 2}},
      {"empty text", "", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = su::ParseCSV(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(Fields(*got), c.want) << c.name;
    std::vector<size_t> lines;
    for (const auto& l : *got) lines.push_back(l.line);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(CSV, RefusesMalformedFiles) {
  struct Case {
    std::string name, text, error;
  };
  // Errors give the line and the 1-based column: in "c,d\"e" the quote is column 4. The first
  // record fixes the field count, so a later record of 6 fields is refused against 5.
  const Case cases[] = {
      {"bare quote", "a,b\nc,d\"e\n", "line 2, column 4: bare quote in unquoted field"},
      {"unclosed quote", "a,b\n\"c,d\n", "line 2: quoted field not closed"},
      {"text after closing quote", "\"a\"b,c\n",
       "line 1, column 4: unexpected character after closing quote"},
      {"wider record", "u,n,e,p,r\nx,,,,\ny,,,,,extra\n",
       "line 3: wrong number of fields (6, expected 5)"},
      {"narrower record", "a,b\nc\n", "line 2: wrong number of fields (1, expected 2)"},
      {"lone carriage return", "a\rb,c\n", "line 1, column 2: bare carriage return"},
  };
  for (const auto& c : cases) {
    auto got = su::ParseCSV(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
}

TEST(PasswordRule, OnlyWellFormedBcryptIsStoredAsGiven) {
  const std::string body53(53, 'a');
  struct Case {
    std::string value;
    bool hash;
  };
  // Accepted forms are variants 2a, 2b and 2y, a two-digit cost and exactly 53 characters after
  // it. The "!" case shows that a character outside the allowed set is refused.
  const Case cases[] = {
      {"$2a$10$" + body53, true},
      {"$2b$12$" + body53, true},
      {"$2y$04$" + body53, true},
      {"$2x$10$" + body53, false},            // unknown variant
      {"$2a$1$" + body53 + "a", false},       // one-digit cost
      {"$2a$10$" + body53.substr(1), false},  // 52 characters
      {"$2a$10$" + body53 + "a", false},      // 54 characters
      {"$2a$10$" + body53.substr(1) + "!", false},
      {"$2secret-looking-password", false},
      {"hunter2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(su::IsBcryptHash(c.value), c.hash) << c.value;

  // A hash is kept as given only with a cost a check can afford; others are refused, not hashed.
  const std::pair<std::string, bool> costs[] = {
      {"03", false}, {"04", true}, {"12", true}, {"14", true}, {"15", false}, {"31", false},
  };
  for (const auto& [cost, ok] : costs) {
    const std::string given = "$2b$" + cost + "$" + body53;
    auto kept = su::StoredPassword(given);
    ASSERT_EQ(kept.has_value(), ok) << cost;
    if (ok) {
      EXPECT_EQ(*kept, given);
    } else {
      EXPECT_EQ(kept.error().kind, korvane::ErrorKind::invalid) << cost;
    }
  }
  // Text that is not a well-formed hash is hashed, even when it starts like one.
  auto hashed = su::StoredPassword("$2not-a-hash");
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(su::IsBcryptHash(*hashed));
  EXPECT_TRUE(korvane::crypto::CheckPassword("$2not-a-hash", *hashed));
}

TEST(Roles, CallersStayWithinTheirReach) {
  struct Case {
    std::string caller, target;
    bool grant, manage, reset;
  };
  // Reach differs per action. Helpdesk may manage an admin but neither grant nor reset that role;
  // an auditor may manage and reset helpdesk but not grant it. A role the ladder does not list is
  // within an admin's reach, and a plain user reaches nothing, not even another user.
  const Case cases[] = {
      {"super_admin", "super_admin", true, true, true},
      {"admin", "super_admin", false, false, false},
      {"admin", "admin", true, true, true},
      {"admin", "helpdesk", true, true, true},
      {"helpdesk", "admin", false, true, false},
      {"helpdesk", "super_admin", false, false, false},
      {"helpdesk", "helpdesk", true, true, true},
      {"helpdesk", "user", true, true, true},
      {"auditor", "helpdesk", false, true, true},
      {"user", "user", false, false, false},
      {"admin", "something_else", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(su::CanGrantRole(c.caller, c.target), c.grant) << c.caller << " grants " << c.target;
    EXPECT_EQ(su::CanManage(c.caller, c.target), c.manage) << c.caller << " manages " << c.target;
    EXPECT_EQ(su::CanResetMFA(c.caller, c.target), c.reset) << c.caller << " resets " << c.target;
  }
}

TEST(Like, KeywordsMatchLiterally) {
  // `%`, `_` and backslash are each escaped with a backslash, and the keyword is wrapped in `%` on
  // both sides.
  EXPECT_EQ(korvane::repository::ContainsPattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
  EXPECT_EQ(korvane::repository::ContainsPattern("bob"), "%bob%");
}

}  // namespace
