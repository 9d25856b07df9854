#include "radius/accounting.hpp"
#include "radius/challenge_table.hpp"
#include "radius/reply_cache.hpp"
#include "radius/server.hpp"
#include "radius/split.hpp"

#include <gtest/gtest.h>

namespace korvane::radius {
namespace {

TEST(RadiusSplit, Table) {
  struct Case {
    std::string input;
    std::string primary;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"secret:123456", "secret", "123456"},
      {"secret;123456", "secret", "123456"},
      {"secret,1234567", "secret", "1234567"},
      {"secret|12345678", "secret", "12345678"},
      {" secret : 123456 ", "secret", "123456"},
      {"a:b:123456", "a:b", "123456"},
      {"secret:12345", "secret:12345", std::nullopt},
      {"secret:123456789", "secret:123456789", std::nullopt},
      {"secret:12a456", "secret:12a456", std::nullopt},
      {":123456", ":123456", std::nullopt},
      {"secret:", "secret:", std::nullopt},
      {"plain", "plain", std::nullopt},
      // ":" is tried first but leaves a non-code; ";" then splits.
      {"pa:ss;654321", "pa:ss", "654321"},
      {"   :123456", "   :123456", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = SplitPrimaryAndOTP(c.input);
    EXPECT_EQ(p.Primary, c.primary) << c.input;
    EXPECT_EQ(p.Code, c.code) << c.input;
  }
}

TEST(RadiusChallengeTable, StateShapeExpiryAndCap) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  ChallengeTable table(clock, 2);
  auto s1 = table.Create({1, "alice", 1, "10.0.0.1", {}});
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_EQ(s1->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto s2 = table.Create({2, "bob", 1, "10.0.0.1", {}});
  ASSERT_TRUE(s2.has_value());
  EXPECT_NE(*s1, *s2);
  EXPECT_FALSE(table.Create({3, "carol", 1, "10.0.0.1", {}}).has_value()) << "cap reached";

  clock.Advance(std::chrono::seconds(119));
  auto e = table.Get(*s1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Username, "alice");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(table.Get(*s1).has_value()) << "120 seconds is the lifetime";
  EXPECT_EQ(table.Size(), 0u) << "expired entries are swept on lookup";
  EXPECT_TRUE(table.Create({3, "carol", 1, "10.0.0.1", {}}).has_value());
}

TEST(RadiusChallengeTable, AStateAllowsFiveCodeChecks) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  ChallengeTable table(clock, 10);
  // Five checks may begin before any of them ends (parallel guesses); the sixth may not.
  auto parallel = table.Create({1, "alice", 1, "10.0.0.1", {}}).value();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.BeginCodeCheck(parallel)) << i;
  EXPECT_FALSE(table.BeginCodeCheck(parallel));
  EXPECT_TRUE(table.WrongCode(parallel)) << "the last check spent closes the State";
  EXPECT_FALSE(table.Get(parallel).has_value());

  // One after another: the first four wrong codes keep the State, the fifth removes it.
  auto serial = table.Create({1, "alice", 1, "10.0.0.1", {}}).value();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(table.BeginCodeCheck(serial)) << i;
    EXPECT_EQ(table.WrongCode(serial), i == 5) << i;
  }
  EXPECT_FALSE(table.BeginCodeCheck(serial));
  EXPECT_FALSE(table.BeginCodeCheck("unknown-state"));
}

Packet Acct(uint32_t status, std::string session, std::vector<Attribute> extra = {}) {
  Packet p;
  p.Code = Code::AccountingRequest;
  p.SetAttribute(AttrAcctStatusType, Uint32Value(status));
  if (!session.empty()) p.SetAttribute(AttrAcctSessionId, session);
  p.SetUserName("alice");
  for (auto& a : extra) p.Attributes.push_back(a);
  return p;
}

TEST(RadiusAccounting, SessionLifecycle) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  AccountingManager m(clock, 100);
  EXPECT_FALSE(m.ProcessAccounting(Acct(AcctStatusStart, ""), "10.0.0.1")) << "no session id";
  EXPECT_FALSE(m.ProcessAccounting(Acct(9, "s1"), "10.0.0.1")) << "unknown status type";

  auto start = m.ProcessAccounting(
      Acct(AcctStatusStart, "s1",
           {{AttrNASIPAddress, std::string("\xc0\xa8\x01\x10", 4)}, {AttrNASIdentifier, "nas-a"}}),
      "10.0.0.1");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->NASIPAddress, "192.168.1.16");
  EXPECT_EQ(start->NASIdentifier, "nas-a");
  EXPECT_EQ(start->AcctStatusType, AcctStatusStart);

  // Same session id from another NAS is another session.
  auto other = m.ProcessAccounting(Acct(AcctStatusInterim, "s1"), "10.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->AcctStatusType, AcctStatusStart) << "unknown interim is recorded as a start";
  EXPECT_EQ(m.Size(), 2u);

  auto interim = m.ProcessAccounting(
      Acct(AcctStatusInterim, "s1",
           {{AttrAcctInputOctets, Uint32Value(5)}, {AttrAcctInputGigawords, Uint32Value(2)}}),
      "10.0.0.1");
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->AcctStatusType, AcctStatusInterim);
  EXPECT_EQ(interim->NASIdentifier, "nas-a") << "NAS fields come from the start";
  EXPECT_EQ(interim->AcctInputOctets, (uint64_t{2} << 32) + 5);

  auto stop = m.ProcessAccounting(Acct(AcctStatusStop, "s1",
                                       {{AttrAcctSessionTime, Uint32Value(60)},
                                        {AttrAcctTerminateCause, Uint32Value(1)},
                                        {AttrAcctOutputOctets, std::string("\x01", 1)}}),
                                  "10.0.0.1");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->AcctStatusType, AcctStatusStop);
  EXPECT_EQ(stop->AcctSessionTime, 60u);
  EXPECT_EQ(stop->TerminateCause, 1u);
  EXPECT_EQ(stop->AcctOutputOctets, 0u) << "short counter reads as 0";
  EXPECT_EQ(stop->NASIPAddress, "192.168.1.16");
  EXPECT_EQ(m.Size(), 1u);

  m.CloseNas("10.0.0.2");
  EXPECT_EQ(m.Size(), 0u);
}

TEST(RadiusAccounting, CapStillRecordsButDoesNotGrow) {
  ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));
  AccountingManager m(clock, 1);
  ASSERT_TRUE(m.ProcessAccounting(Acct(AcctStatusStart, "a"), "10.0.0.1"));
  ASSERT_TRUE(m.ProcessAccounting(Acct(AcctStatusStart, "b"), "10.0.0.1"));
  EXPECT_EQ(m.Size(), 1u);
  clock.Advance(AccountingManager::kIdleLimit + std::chrono::minutes(2));
  ASSERT_TRUE(m.ProcessAccounting(Acct(AcctStatusStart, "c"), "10.0.0.1"));
  EXPECT_EQ(m.Size(), 1u) << "the idle session was swept, the new one tracked";
}

TEST(RadiusReplyCache, RetransmissionsAreNotDecidedTwice) {
  ReplyCache cache(8);
  Authenticator a{};
  a[0] = 1;
  auto key = ReplyCache::Key("10.0.0.1#5000", 1, 7, a);
  EXPECT_EQ(cache.Begin(key).outcome, ReplyCache::Outcome::fresh);
  EXPECT_EQ(cache.Begin(key).outcome, ReplyCache::Outcome::in_progress);
  cache.Finish(key, {1, 2, 3});
  auto again = cache.Begin(key);
  EXPECT_EQ(again.outcome, ReplyCache::Outcome::cached);
  EXPECT_EQ(again.reply, (std::vector<uint8_t>{1, 2, 3}));
  // Any change of port, identifier or authenticator is a new request.
  a[0] = 2;
  EXPECT_EQ(cache.Begin(ReplyCache::Key("10.0.0.1#5000", 1, 7, a)).outcome,
            ReplyCache::Outcome::fresh);
  EXPECT_EQ(cache.Begin(ReplyCache::Key("10.0.0.1#5001", 1, 7, a)).outcome,
            ReplyCache::Outcome::fresh);
  auto abandoned = ReplyCache::Key("10.0.0.9#1", 1, 1, a);
  cache.Begin(abandoned);
  cache.Abandon(abandoned);
  EXPECT_EQ(cache.Begin(abandoned).outcome, ReplyCache::Outcome::fresh);
}

}  // namespace
}  // namespace korvane::radius
