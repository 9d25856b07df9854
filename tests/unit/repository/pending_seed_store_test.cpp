#include "repository/pending_seed_store.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane::repository {
namespace {

using namespace std::chrono;

TEST(PendingSeedStore, LivesExactlyTenMinutes) {
  ManualClock clock(TimePoint(seconds(1700000000)));
  PendingSeedStore store(clock);
  store.Save(1, "SEEDONE");
  clock.Advance(minutes(10));
  EXPECT_EQ(store.Get(1), "SEEDONE") << "still valid at exactly ten minutes";
  clock.Advance(microseconds(1));
  EXPECT_EQ(store.Get(1), "") << "gone a moment later";
  clock.Set(TimePoint(seconds(1700000000)));
  EXPECT_EQ(store.Get(1), "") << "the expired entry was removed, not just hidden";
}

TEST(PendingSeedStore, SaveReplacesAndRestartsTheClock) {
  ManualClock clock(TimePoint(seconds(1700000000)));
  PendingSeedStore store(clock);
  store.Save(1, "OLD");
  clock.Advance(minutes(9));
  store.Save(1, "NEW");
  clock.Advance(minutes(9));
  EXPECT_EQ(store.Get(1), "NEW");
  store.Save(2, "OTHER");
  store.Clear(1);
  EXPECT_EQ(store.Get(1), "");
  EXPECT_EQ(store.Get(2), "OTHER");
  EXPECT_EQ(store.Get(3), "");
  store.Clear(3);  // clearing nothing is fine
}

TEST(PendingSeedStore, ConcurrentUsersDoNotInterfere) {
  ManualClock clock(TimePoint(seconds(1700000000)));
  PendingSeedStore store(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        int64_t id = t * 1000 + i;
        store.Save(id, "S" + std::to_string(id));
        if (store.Get(id) != "S" + std::to_string(id)) ADD_FAILURE() << id;
        if (i % 2 == 0) store.Clear(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.Get(1), "S1");
  EXPECT_EQ(store.Get(2), "");
}

}  // namespace
}  // namespace korvane::repository
