/*
 * Exercises DeviceBindingRepo against the fixture's migrated database. Ensure creates, or returns,
 * the one binding for a pair of IDs. It issues a fresh token with a higher version once the stored
 * row is disabled or past its expiry. Validate accepts a presented token only for the matching
 * account while that binding is active and unexpired. The fixture's manual clock drives expiry,
 * and direct SQL updates flip the status column between calls.
 */
#include "repository/device_binding_repo.hpp"

#include "integration/repository/fixture.hpp"

#include <set>
#include <thread>

namespace korvane::repository {
namespace {

using testing::RepoTest;

TEST_F(RepoTest, BindingIsStableUntilDisabledOrExpired) {
  DeviceBindingRepo repo(*db_);
  auto first = repo.Ensure(1, 42);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->TOTPAccountID, "totp_u_42");
  EXPECT_EQ(first->BindToken.size(), 48u);
  EXPECT_EQ(first->BindToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->BindTokenVersion, 1);
  EXPECT_EQ(first->TokenExpiresAt, clock_.Now() + DeviceBindingRepo::kTokenLifetime);

  // 179 days must still fall inside kTokenLifetime, because Ensure is expected to hand back the
  // same token and version here.
  clock_.Advance(std::chrono::hours(24 * 179));
  auto again = repo.Ensure(1, 42);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->BindToken, first->BindToken);
  EXPECT_EQ(again->BindTokenVersion, 1);

  // Disabling every binding row makes the next Ensure reissue: a new token, the version going from
  // 1 to 2, and status set back to 1.
  ASSERT_TRUE(db_->Exec("UPDATE totp_device_bindings SET status = 0"));
  auto reissued = repo.Ensure(1, 42);
  ASSERT_TRUE(reissued.has_value());
  EXPECT_NE(reissued->BindToken, first->BindToken);
  EXPECT_EQ(reissued->BindTokenVersion, 2);
  EXPECT_EQ(reissued->Status, 1);

  // The row stays active, but 181 more days pass the reissued token's expiry, so Ensure reissues
  // again and the version becomes 3.
  clock_.Advance(std::chrono::hours(24 * 181));
  auto expired = repo.Ensure(1, 42);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->BindTokenVersion, 3);

  // A different first argument with the same second one maps to the same totp_u_42 account, which
  // is already bound, so Ensure fails with the conflict message instead of rebinding.
  auto other = repo.Ensure(2, 42);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "totp account 绑定冲突");
}

// Four threads race on the first Ensure for one pair, each with its own repo over the shared DB.
// All of them must end up with the same token, and the table must hold a single row.
TEST_F(RepoTest, ConcurrentFirstEnsureYieldsOneBinding) {
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      DeviceBindingRepo repo(*db_);
      auto b = repo.Ensure(1, 7);
      if (b) tokens[i] = b->BindToken;
    });
  }
  for (auto& t : threads) t.join();
  // A thread whose Ensure failed leaves an empty string, which would add a second distinct value,
  // so this also requires all four calls to succeed.
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_FALSE(distinct.begin()->empty());
  EXPECT_EQ(Q("SELECT count(*) FROM totp_device_bindings"), "1");
}

TEST_F(RepoTest, PresentedTokenMustMatchAnActiveUnexpiredBinding) {
  DeviceBindingRepo repo(*db_);
  auto b = repo.Ensure(1, 9);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(repo.Validate("totp_u_9", b->BindToken)->ID, b->ID);
  // A token of the right shape that was never stored is not found.
  EXPECT_TRUE(repo.Validate("totp_u_9", *NewBindToken()).error().IsNotFound());
  EXPECT_TRUE(repo.Validate("totp_u_8", b->BindToken).error().IsNotFound());
  EXPECT_TRUE(repo.Validate("totp_u_9", "").error().IsNotFound());

  // One second past the lifetime, Validate reports expiry as its own error, not as not-found.
  clock_.Advance(DeviceBindingRepo::kTokenLifetime + std::chrono::seconds(1));
  auto late = repo.Validate("totp_u_9", b->BindToken);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "device_bind_token 已过期");

  // Once the row is disabled, the same token is reported as not found rather than expired.
  ASSERT_TRUE(db_->Exec("UPDATE totp_device_bindings SET status = 0"));
  EXPECT_TRUE(repo.Validate("totp_u_9", b->BindToken).error().IsNotFound());
}

}  // namespace
}  // namespace korvane::repository
