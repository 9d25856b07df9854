#include "crypto/password.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::crypto {
namespace {

TEST(Password, HashThenCheck) {
  auto h = HashPassword("correct horse", 4);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_TRUE(h->starts_with("$2a$04$"));
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  EXPECT_FALSE(CheckPassword("correct horsE", *h));
  EXPECT_FALSE(CheckPassword("", *h));
  auto again = HashPassword("correct horse", 4);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *h) << "fresh salt per hash";
}

TEST(Password, DefaultCostIsTen) {
  auto h = HashPassword("pw");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
}

TEST(Password, RefusesWhatBcryptWouldTruncate) {
  EXPECT_TRUE(HashPassword(std::string(72, 'a'), 4).has_value());
  EXPECT_FALSE(HashPassword(std::string(73, 'a'), 4).has_value());
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), 4).has_value());
}

TEST(Password, MalformedHashesNeverMatch) {
  for (const char* hash : {"", "plain", "$1$abc$def", "$2b$10$short", "*0"}) {
    EXPECT_FALSE(CheckPassword("plain", hash)) << hash;
    EXPECT_FALSE(CheckPassword("", hash)) << hash;
  }
}

TEST(Password, CostsBeyondTheLimitAreNeverComputed) {
  auto h = HashPassword("pw", 4).value();
  EXPECT_EQ(BcryptCost(h), 4);
  EXPECT_EQ(BcryptCost("$2a$x1$"), std::nullopt);
  // Without the limit this check would run 2^31 bcrypt rounds (hours); with it, nothing runs.
  for (const char* cost : {"31", "15", "03"}) {
    std::string raised = h;
    raised.replace(4, 2, cost);
    EXPECT_FALSE(CheckPassword("pw", raised)) << cost;
  }
}

TEST(Password, DecoyHashIsAlwaysARealHash) {
  // Raw random bytes as the decoy's text failed about once in fourteen draws (a NUL byte), and
  // an empty decoy made unknown names answer without bcrypt; twenty draws catch that most times.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto h = MakeDecoyHash();
    ASSERT_TRUE(h.has_value()) << h.error().message;
    EXPECT_EQ(h->size(), 60u);
    EXPECT_EQ(BcryptCost(*h), kDefaultBcryptCost) << "costs what a stored hash costs";
    EXPECT_FALSE(CheckPassword("", *h));
    seen.insert(*h);
  }
  EXPECT_EQ(seen.size(), 20u);
  ASSERT_TRUE(PrepareDecoyHash().has_value());
  EXPECT_EQ(&DecoyHash(), &DecoyHash()) << "made once per process";
  EXPECT_EQ(BcryptCost(DecoyHash()), kDefaultBcryptCost);
}

TEST(Password, AcceptsHashesFromOtherBcryptImplementations) {
  // The same hash under the "$2b$" prefix that other bcrypt libraries write.
  auto h = HashPassword("password", 4);
  ASSERT_TRUE(h.has_value());
  std::string a = *h;
  a[2] = 'b';
  EXPECT_TRUE(CheckPassword("password", a));
}

}  // namespace
}  // namespace korvane::crypto
