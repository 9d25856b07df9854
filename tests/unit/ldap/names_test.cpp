// The directory connector's text rules and the schedule arithmetic.
#include "service/ldap/names.hpp"
#include "service/ldap/service.hpp"

#include <gtest/gtest.h>

namespace korvane::service::ldap {
namespace {

// Mode names are trimmed and matched without regard to case. "ssl" becomes ldaps on port 636 and
// starttls on any other port, and an empty mode defaults to starttls. An explicit "LDAPS",
// "StartTLS" or "none" wins over the port. ModeFromUseTLS maps the boolean the same way: true
// gives ldaps only on 636.
TEST(LDAPNames, TLSModes) {
  struct Case {
    std::string_view mode;
    int64_t port;
    std::string_view want;
  };
  for (const auto& c : std::vector<Case>{{"LDAPS ", 389, "ldaps"},
                                         {" StartTLS", 636, "starttls"},
                                         {"none", 636, "none"},
                                         {"ssl", 636, "ldaps"},
                                         {"ssl", 3269, "starttls"},
                                         {"", 389, "starttls"}}) {
    EXPECT_EQ(NormalizeTLSMode(c.mode, c.port), c.want) << c.mode << " " << c.port;
  }
  EXPECT_EQ(ModeFromUseTLS(true, 636), "ldaps");
  EXPECT_EQ(ModeFromUseTLS(true, 389), "starttls");
  EXPECT_EQ(ModeFromUseTLS(false, 636), "none");
}

// UniqueAttributes trims each name, drops empty ones and removes duplicates regardless of case,
// keeping the first spelling and order. ValidAttributeName accepts a name of letters, digits and
// hyphens that starts with a letter, or a dotted numeric OID with no empty component. It refuses
// options such as ";lang-en", spaces and filter syntax. ValidHost refuses empty text, spaces and
// URL characters such as "/" or "?".
TEST(LDAPNames, AttributesAndDefaults) {
  EXPECT_EQ(DefaultString("  ", "mail"), "mail");
  EXPECT_EQ(DefaultString(" cn ", "mail"), "cn");
  EXPECT_EQ(UniqueAttributes({" mail", "", "cn", "MAIL", "displayName", "cn "}),
            (std::vector<std::string>{"mail", "cn", "displayName"}));
  for (std::string_view ok : {"sAMAccountName", "mobile-2", "2.5.4.3"}) {
    EXPECT_TRUE(ValidAttributeName(ok)) << ok;
  }
  for (std::string_view bad : {"", "mail)(uid=*", "2..5", "2.5.", "-x", "mail;lang-en", "a b"}) {
    EXPECT_FALSE(ValidAttributeName(bad)) << bad;
  }
  EXPECT_TRUE(ValidHost("dc1.example.test"));
  EXPECT_TRUE(ValidHost("::1"));
  for (std::string_view bad : {"", "host/x", "host?x", "a b", "ldapi://%2f"}) {
    EXPECT_FALSE(ValidHost(bad)) << bad;
  }
}

// EscapeFilterValue writes "*", "(", ")", backslash and NUL as a backslash plus two lowercase hex
// digits, and leaves non-ASCII text untouched. PreviewFilter returns a trimmed custom filter as it
// is and defaults to (objectClass=person). It wraps a bare object-class text in parentheses. It
// turns a keyword into an OR of substring matches over the given attribute plus cn, displayName
// and mail.
TEST(LDAPNames, FilterEscapingAndPreviewFilters) {
  EXPECT_EQ(EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
  EXPECT_EQ(EscapeFilterValue("张三"), "张三");
  EXPECT_EQ(PreviewFilter("", "", "", ""), "(objectClass=person)");
  EXPECT_EQ(PreviewFilter(" (uid=x) ", "(objectClass=user)", "", ""), "(uid=x)");
  EXPECT_EQ(PreviewFilter("a*)", "objectClass=user", "uid", ""),
            "(&(objectClass=user)(|(uid=*a\\2a\\29*)(cn=*a\\2a\\29*)(displayName=*a\\2a\\29*)"
            "(mail=*a\\2a\\29*)))");
}

// A config is due only when both Status and SyncEnabled are on. With no last sync it is due at
// once and has no next time. Otherwise the next time is LastSyncAt plus SyncInterval minutes, and
// it is already due at that time: 10:00 plus 30 gives 10:30, which is due while 10:29:59 is not.
TEST(LDAPSchedule, DueAndNext) {
  using namespace std::chrono;
  database::models::LDAPConfig c;
  c.Status = 1;
  c.SyncEnabled = true;
  c.SyncInterval = 30;
  const TimePoint ten = sys_days{2026y / 1 / 5} + 10h;
  EXPECT_TRUE(SyncDue(c, ten));  // never synchronised
  EXPECT_EQ(NextSyncAt(c), std::nullopt);
  c.LastSyncAt = ten;
  EXPECT_FALSE(SyncDue(c, ten + 29min + 59s));
  EXPECT_TRUE(SyncDue(c, ten + 30min));
  EXPECT_EQ(NextSyncAt(c), ten + 30min);
  auto off = c;
  off.Status = 0;
  EXPECT_FALSE(SyncDue(off, ten + 5h));
  off = c;
  off.SyncEnabled = false;
  EXPECT_FALSE(SyncDue(off, ten + 5h));
  EXPECT_EQ(NextSyncAt(off), std::nullopt);
}

}  // namespace
}  // namespace korvane::service::ldap
