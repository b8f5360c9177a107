#include "resolve/lookup_pool.h"

#include <gtest/gtest.h>

#include "tests/lookup_fixture.h"

namespace tvk {
namespace {

using test::AddressOf;
using test::Lines;
using namespace std::chrono_literals;

// The fast schedule: a pool of threads that take rows as slots free.
using PoolTest = test::LookupTest;

TEST_F(PoolTest, KeepsTheBoundAndRefillsASlotTheMomentItFrees) {
  Load(200);
  resolver_->HoldLookups();
  StartPhase([this] { Keep(DispatchLookupsFast(table_, PoolOptions(8))); });
  ASSERT_TRUE(resolver_->WaitForCalls(8));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resolver_->Calls().size(), 8u) << "no ninth lookup while eight are running";
  resolver_->LetGo(1);
  ASSERT_TRUE(resolver_->WaitForCalls(9)) << "the freed slot is taken at once";
  resolver_->LetAllGo();
  Finish();
  EXPECT_LE(resolver_->MaxInFlight(), 8);
  std::set<std::uint8_t> asked;
  for (const TIpAddress& address : resolver_->Calls()) asked.insert(address.bytes[3]);
  EXPECT_EQ(resolver_->Calls().size(), 200u);
  EXPECT_EQ(asked.size(), 200u) << "every row handed out once";
  EXPECT_EQ(Values()[199], "host-199.example");
  EXPECT_EQ(printed_.Lines().back(), "0 (0)") << "the last line is always printed";
}

// Two slots held by the first two addresses; of the four rows behind them
// only the one address counts as not yet started.
TEST_F(PoolTest, GivesRowsThatAreNoAddressNoSlot) {
  lines_ = TLogLines::FromText(
      "192.0.2.1 a\n192.0.2.2 b\nhost.example c\nother.example d\nthird.example e\n192.0.2.3 f\n");
  table_ = BuildAddressTable(lines_);
  resolver_->HoldLookups();
  StartPhase([this] { Keep(DispatchLookupsFast(table_, PoolOptions(2))); });
  ASSERT_TRUE(resolver_->WaitForCalls(2));
  ASSERT_TRUE(printed_.WaitFor("1 (2)")) << testing::PrintToString(printed_.Lines());
  resolver_->LetAllGo();
  Finish();
  EXPECT_EQ(resolver_->Calls().size(), 3u);
  EXPECT_EQ(Values(), (Lines{"host-1.example", "host-2.example", "host.example", "other.example",
                             "third.example", "host-3.example"}));
  // Three of the six rows are addresses: however the threads were seen,
  // no line counts more rows than those left to start.
  for (const std::string& line : printed_.Lines()) {
    EXPECT_LE(std::stoi(line), 3) << line << ": only addresses count";
  }
}

// However often the pair changes, at most ten lines a second, and the last.
TEST_F(PoolTest, ProgressLinesComeAtMostTenASecond) {
  Load(120);
  resolver_->Delay(10ms);
  const auto started = std::chrono::steady_clock::now();
  Keep(DispatchLookupsFast(table_, PoolOptions(4)));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(resolver_->Calls().size(), 120u);
  EXPECT_LE(static_cast<double>(printed_.Lines().size()), seconds * 10 + 2)
      << "in " << seconds << " s: " << testing::PrintToString(printed_.Lines());
  EXPECT_EQ(printed_.Lines().back(), "0 (0)");
}

TEST_F(PoolTest, ProgressChangesAndEndsWithTheLastPair) {
  Load(60);
  resolver_->HoldLookups();
  StartPhase([this] { Keep(DispatchLookupsFast(table_, PoolOptions(20))); });
  ASSERT_TRUE(printed_.WaitFor("40 (20)")) << testing::PrintToString(printed_.Lines());
  resolver_->LetAllGo();
  Finish();
  const Lines lines = printed_.Lines();
  EXPECT_EQ(lines.back(), "0 (0)");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]);
}

TEST_F(PoolTest, GoesOnWithFewerThreadsButNotWithNone) {
  Load(30);
  failThreads_ = {2, 3, 4};
  Keep(DispatchLookupsFast(table_, PoolOptions(5)));
  EXPECT_EQ(poolStarts_.load(), 3) << "no more tries after the first failure";
  EXPECT_LE(resolver_->MaxInFlight(), 2);
  EXPECT_EQ(Values()[29], "host-29.example");

  failThreads_ = {0};
  poolStarts_ = 0;
  try {
    Keep(DispatchLookupsFast(table_, PoolOptions(5)));
    ADD_FAILURE() << "no thread at all must fail the phase";
  } catch (const TRunError& failure) {
    EXPECT_STREQ(failure.what(), "Thread creation error: Resource temporarily unavailable");
  }
}

}  // namespace
}  // namespace tvk
