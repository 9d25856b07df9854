// The user behind a typed name on a migrated database: push requests and message-code requests
// probe the columns in their own orders, and where users share a text the orders pick different
// accounts.
#include "fixture.hpp"

#include "service/integration/region_policy.hpp"

namespace korvane::testing {
namespace {

namespace in = service::integration;

class LoginLookup : public AdminDB {
 protected:
  int64_t User(const std::string& username, const std::string& column = "",
               const std::string& value = "") {
    int64_t id = AddUser(1, username, "user");
    if (!column.empty()) {
      EXPECT_TRUE(db_->Exec("UPDATE users SET " + column + " = $2 WHERE id = $1",
                            {database::Arg(id), database::Arg(value)}));
    }
    return id;
  }
  std::string Found(std::string_view name, in::ProbeOrder order) {
    auto u = in::LookupUserByLogin(repos_->users, 1, name, order);
    if (!u) return u.error().IsNotFound() ? "<none>" : u.error().Describe();
    return u->Username;
  }
};

TEST_F(LoginLookup, PushAndMessageOrdersPickTheirOwnAccount) {
  const std::string full_width = "\uFF10\uFF10\uFF11\uFF12\uFF13";  // "00123" full-width
  User("m@corp.example");                                           // the text as a user name
  User("holds-login", "login_name", "m@corp.example");
  User("holds-mail", "email", "m@corp.example");
  User("jdoe", "employee_id", "jd");
  User("00123");
  User("staff-00123", "employee_id", "00123");
  User(full_width);
  User("staff-fw", "employee_id", full_width);
  // Another enterprise's account never answers.
  AddUser(2, "solo-elsewhere", "user");

  struct Case {
    std::string name;
    std::string push;     // CreateExternalAuthRequest's order
    std::string message;  // the message-code order, unchanged
  } cases[] = {
      {"m@corp.example", "holds-mail", "m@corp.example"},
      {"jd@corp.example", "jdoe", "<none>"},
      {"00123", "staff-00123", "00123"},
      {full_width, "staff-fw", full_width},
      {"  m@corp.example\t", "holds-mail", "m@corp.example"},
      {"solo-elsewhere", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(c.name, in::PushLoginProbes), c.push) << c.name;
    EXPECT_EQ(Found(c.name, in::LoginProbes), c.message) << c.name;
  }
}

}  // namespace
}  // namespace korvane::testing
