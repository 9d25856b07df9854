/*
 * These tests cover connection admission and accept errors. ConnectionLimiter hands out slots that
 * count against a total cap and a per-address cap until their last holder lets go. AcceptErrors
 * maps a failed accept to a wait before the next one. NormalizeAddress rewrites an address in
 * canonical text or rejects it.
 */
#include "net/accept_errors.hpp"
#include "net/address.hpp"
#include "net/connection_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>

namespace korvane::net {
namespace {

TEST(ConnectionLimiter, CapsPerAddressAndInTotalAndGivesSlotsBack) {
  ConnectionLimiter limits(/*max_total=*/5, /*max_per_address=*/2);
  std::vector<ConnectionLimiter::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto s = limits.TryAcquire("10.0.0.1");
    ASSERT_TRUE(s);
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(limits.TryAcquire("10.0.0.1"));  // per address
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    auto s = limits.TryAcquire(a);
    ASSERT_TRUE(s) << a;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(limits.TryAcquire("10.0.0.5"));  // in total
  EXPECT_EQ(limits.open(), 5u);
  // A moved slot is released once, by its last holder.
  ConnectionLimiter::Slot moved = std::move(held[0]);
  held.erase(held.begin());
  EXPECT_EQ(limits.open_from("10.0.0.1"), 2u);
  moved = {};
  EXPECT_EQ(limits.open_from("10.0.0.1"), 1u);
  EXPECT_TRUE(limits.TryAcquire("10.0.0.5"));  // the temporary slot is released at once
  held.clear();
  EXPECT_EQ(limits.open(), 0u);
  EXPECT_EQ(limits.open_from("10.0.0.1"), 0u);
}

// Running out of descriptors, buffers or memory waits kAcceptBackoff before the next accept, while
// aborted connections and protocol errors return zero, so accepting goes on at once.
TEST(AcceptErrors, RunningOutOfDescriptorsPausesOtherErrorsRetryAtOnce) {
  AcceptErrors errors("test");
  namespace sys = boost::system;
  struct Case {
    int err;
    bool pause;
  };
  const Case cases[] = {{EMFILE, true}, {ENFILE, true},        {ENOBUFS, true},
                        {ENOMEM, true}, {ECONNABORTED, false}, {EPROTO, false}};
  for (const auto& c : cases) {
    auto wait = errors.OnError(sys::error_code(c.err, sys::system_category()));
    EXPECT_EQ(wait, c.pause ? kAcceptBackoff : std::chrono::milliseconds(0)) << c.err;
  }
}

// An IPv4-mapped IPv6 address is written as plain IPv4 and IPv6 is lower-cased. An out-of-range
// octet or a host name gives no value.
TEST(Address, MappedIPv4IsWrittenAsIPv4) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10.1.2.3", "10.1.2.3"},     {"::ffff:10.1.2.3", "10.1.2.3"}, {"2001:DB8::1", "2001:db8::1"},
      {"10.1.2.300", std::nullopt}, {"host.example", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAddress(in), want) << in;
}

}  // namespace
}  // namespace korvane::net
