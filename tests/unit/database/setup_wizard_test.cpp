/*
 * Checks the setup wizard's text helpers and connection diagnostics. These cover terminal column
 * widths for mixed CJK and ASCII labels, identifier checks before SQL is built, and password
 * masking. They also cover mapping a failed database connection to a ConnectProblem from its
 * SQLSTATE code, its message and whether the host name resolved.
 */
#include "database/setup_wizard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::database {
namespace {

TEST(DisplayWidthTest, WideCharactersCountTwoColumns) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"", 0},
      {"postgres", 8},
      {"主机地址", 8},
      {"例：5432", 8},       // full-width colon
      {"【步骤 1/2】", 12},  // CJK brackets
      {"✓ 完成", 6},         // the check mark is narrow
      {"é", 1},              // precomposed
      {"e\xcc\x81", 1},      // e + combining acute
      {"\xff\xfe", 2},       // invalid bytes count one each
      {"\xe4\xb8", 2},       // truncated sequence
  };
  // Each CJK character counts two columns and a combining mark none. For example, "【步骤 1/2】" is
  // 2+2+2, a space, three ASCII characters, then 2, making 12. Malformed UTF-8 counts one column
  // per byte.
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;

  // Padding lines up a Chinese label with an ASCII one.
  EXPECT_EQ(PadToWidth("主机地址", 14), "主机地址      ");
  // Padding counts columns, not bytes: "主机地址" is 8 columns wide, so it gets 6 spaces to reach 14,
  // the same final width as the ASCII label.
  EXPECT_EQ(PadToWidth("user", 14), "user          ");
  EXPECT_EQ(DisplayWidth(PadToWidth("超级用户", 14)), DisplayWidth(PadToWidth("port", 14)));
  // Text already wider than the target comes back unchanged, never cut.
  EXPECT_EQ(PadToWidth("已经很长的一段文字", 4), "已经很长的一段文字");
}

TEST(SetupWizardTest, IdentifiersAreCheckedBeforeAnySqlIsSent) {
  // Only an ASCII letter or underscore may start an identifier, followed by ASCII letters, digits
  // or underscores, with at most 63 characters in all.
  for (const char* ok : {"queltmfa", "_x", "Mfa_2", "a"}) EXPECT_TRUE(IsValidIdentifier(ok)) << ok;
  for (const char* bad : {"", "1abc", "my db", "quo\"te", "semi;colon", "dash-ed", "名字", "a.b"}) {
    EXPECT_FALSE(IsValidIdentifier(bad)) << bad;
  }
  EXPECT_TRUE(IsValidIdentifier(std::string(63, 'a')));
  EXPECT_FALSE(IsValidIdentifier(std::string(64, 'a')));
}

TEST(SetupWizardTest, MaskedPasswordShowsTwoCharacters) {
  std::string dots32, dots8;
  for (int i = 0; i < 32; ++i) dots32 += "•";
  for (int i = 0; i < 8; ++i) dots8 += "•";
  // Two characters stay visible. The dot count is 8 for the four-character password and 32 for
  // both the five- and the thirty-two-character ones, not one dot per character.
  EXPECT_EQ(MaskPassword("Ab3$efghijklmnopqrstuvwxyz012345"), "Ab" + dots32);
  EXPECT_EQ(MaskPassword("abcd"), "ab" + dots8);
  EXPECT_EQ(MaskPassword("abcde"), "ab" + dots32);
}

TEST(SetupWizardTest, ConnectFailuresAreExplainedByTheirCode) {
  EXPECT_EQ(SqlStateOf("connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: "
                       "password authentication failed for user \"postgres\"\nLOCATION:  x"),
            "28P01");
  // The severity may be translated; the code is found all the same.
  EXPECT_EQ(SqlStateOf("致命错误:  28000: 角色 \"x\" 不存在"), "28000");
  // Only a five-character code after a severity label counts, so a message without one gives the
  // empty string.
  EXPECT_EQ(SqlStateOf("connection to server at \"127.0.0.1\", port 1 failed: Connection refused"),
            "");
  EXPECT_EQ(SqlStateOf("ERROR:  not a code: here"), "");

  struct Case {
    const char* sqlstate;
    const char* message;
    bool resolved;
    ConnectProblem want;
  } cases[] = {
      {"28P01", "password authentication failed", true, ConnectProblem::wrong_password},
      {"28000", "role \"x\" does not exist", true, ConnectProblem::unknown_role},
      {"28000", "no pg_hba.conf entry for host \"10.0.0.1\"", true,
       ConnectProblem::refused_by_rules},
      {"", "could not connect: Connection refused", true, ConnectProblem::unreachable},
      {"", "timeout expired", true, ConnectProblem::unreachable},
      {"", "could not translate host name", false, ConnectProblem::unknown_host},
      {"3D000", "database \"postgres\" does not exist", true, ConnectProblem::other},
      // Text alone never decides a server-side reason.
      {"53300", "password authentication failed? no: too many clients", true,
       ConnectProblem::other},
  };
  // The SQLSTATE chooses the reason, and the message only splits 28000 between an unknown role and
  // a pg_hba.conf rule. Without a code, the resolved flag separates an unknown host from an
  // unreachable one.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyConnectFailure(c.sqlstate, c.message, c.resolved), c.want) << c.message;
  }
}

}  // namespace
}  // namespace korvane::database
