// What the fixed schedule and the pool both promise, run over each.
#include <gtest/gtest.h>

#include "tests/lookup_fixture.h"

namespace tvk {
namespace {

using test::AddressOf;
using test::Lines;
using namespace std::chrono_literals;

class SchedulesTest : public test::LookupTest, public ::testing::WithParamInterface<TSchedule> {
 protected:
  std::vector<TLookupOutcome> Run(std::int32_t maxRunning = 30,
                                  std::chrono::milliseconds drain = 20s) {
    std::vector<TLookupOutcome> outcomes;
    for (const TRowResult& result : Keep(Dispatch(maxRunning, drain))) {
      outcomes.push_back(result.outcome);
    }
    return outcomes;
  }
  std::vector<TRowResult> Dispatch(std::int32_t maxRunning, std::chrono::milliseconds drain) {
    if (GetParam() == TSchedule::Pool)
      return DispatchLookupsFast(table_, PoolOptions(maxRunning, drain));
    TDispatchOptions options = Options(drain);
    options.maxRunning = maxRunning;
    return DispatchLookups(table_, options);
  }
  void StartRun(std::int32_t maxRunning, std::chrono::milliseconds drain = 20s) {
    StartPhase([this, maxRunning, drain] { Run(maxRunning, drain); });
  }
};

INSTANTIATE_TEST_SUITE_P(BothSchedules, SchedulesTest,
                         ::testing::Values(TSchedule::Fixed, TSchedule::Pool),
                         [](const ::testing::TestParamInfo<TSchedule>& info) {
                           return info.param == TSchedule::Fixed ? "Fixed" : "Fast";
                         });

// --lookups N: N at once, not more and not fewer, whatever the default.
TEST_P(SchedulesTest, HoldTheNumberOfLookupsAskedFor) {
  Load(20);
  resolver_->HoldLookups();
  StartRun(5);
  ASSERT_TRUE(resolver_->WaitForCalls(5));
  std::this_thread::sleep_for(50ms);  // passes that find no free slot
  EXPECT_EQ(resolver_->Calls().size(), 5u) << "no sixth lookup while five run";
  resolver_->LetAllGo();
  Finish();
  EXPECT_EQ(resolver_->MaxInFlight(), 5);
  EXPECT_EQ(resolver_->Calls().size(), 20u);
}

TEST_P(SchedulesTest, LookupsThatNeverEndAreAbandonedAfterTheDrain) {
  Load(5);
  resolver_->HoldLookups();
  const std::vector<TLookupOutcome> outcomes = Run(30, 100ms);
  EXPECT_EQ(printed_.Lines().back(), "0 (5)");
  EXPECT_EQ(Values(), Keys());
  EXPECT_EQ(outcomes, std::vector<TLookupOutcome>(5, TLookupOutcome::Unfinished));
  const std::size_t printedBefore = printed_.Lines().size();
  // The late answers must reach neither the table nor the console.
  resolver_->Answer(AddressOf(2), {.failure = "late failure"});
  resolver_->LetAllGo();
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(Values(), Keys());
  EXPECT_EQ(printed_.Lines().size(), printedBefore);
}

// The wait for the last lookups begins at the last start, not at the start
// of the phase: a phase whose starts took longer than the drain still waits
// the whole drain after them.
TEST_P(SchedulesTest, TheDrainCountsFromTheLastStart) {
  constexpr auto Drain = 300ms;
  Load(4);
  resolver_->HoldLookups();
  StartRun(2, Drain);
  ASSERT_TRUE(resolver_->WaitForCalls(2));
  std::this_thread::sleep_for(2 * Drain);
  resolver_->LetGo(2);
  ASSERT_TRUE(resolver_->WaitForCalls(4)) << "the last two started after the first two ended";
  const auto lastStart = std::chrono::steady_clock::now();
  Finish();
  EXPECT_GE(std::chrono::steady_clock::now() - lastStart, Drain - 20ms);
  const Lines values = Values();
  EXPECT_EQ(std::count_if(values.begin(), values.end(),
                          [](const std::string& v) { return v.ends_with(".example"); }),
            2)
      << "two answered, two still held when the drain ended";
}

TEST_P(SchedulesTest, AFailurePrintsOneLineAndTheOthersGoOn) {
  Load(4);
  resolver_->Answer(AddressOf(1), {.failure = "resolver exploded"});
  const std::vector<TLookupOutcome> outcomes = Run();
  const Lines printed = printed_.Lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), AddressOf(1) + "  /!\\ resolver exploded"),
            1);
  EXPECT_EQ(Values(), (Lines{"host-0.example", AddressOf(1), "host-2.example", "host-3.example"}));
  EXPECT_EQ(outcomes[1], TLookupOutcome::NoAnswer);
}

// The rule for names is the resolver's (its own tests hold the full table);
// here only that a lookup stores what it allows and nothing else.
TEST_P(SchedulesTest, StoreOnlyNamesTheResolverAllows) {
  const struct {
    std::optional<std::string> name;
    bool stored;
  } cases[] = {
      {"good.example", true},
      {"a", false},
      {"two words", false},
      {std::nullopt, false},
  };
  const int rows = static_cast<int>(std::size(cases));
  Load(rows);
  for (int k = 0; k < rows; ++k) resolver_->Answer(AddressOf(k), {cases[k].name});
  Run();
  for (int k = 0; k < rows; ++k) {
    SCOPED_TRACE(cases[k].name.value_or("(no name)"));
    EXPECT_EQ(Values()[static_cast<std::size_t>(k)],
              cases[k].stored ? *cases[k].name : AddressOf(k));
  }
}

TEST_P(SchedulesTest, OnlyConvertibleFieldsAreLookedUpAsTheirAddress) {
  lines_ = TLogLines::FromText("010.0.0.1 a\nhost.example b\n2001:db8::1 c\n10.0.0.1\tx d\n");
  table_ = BuildAddressTable(lines_);
  Run();
  Lines calls;
  for (const TIpAddress& address : resolver_->Calls()) {
    calls.push_back(address.family == TIpAddress::TFamily::V4
                        ? std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[3])
                        : "v6");
  }
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Lines{"8.1", "v6"}))
      << "010.0.0.1 is 8.0.0.1; nothing asks for 255.255.255.255";
  EXPECT_EQ(Values(), (Lines{"host-1.example", "host.example", "host-1.example", "10.0.0.1\tx"}));
}

TEST_P(SchedulesTest, LookupsRunOneStepBelowTheCallersPriority) {
  Load(3);
  Run();
  const int expected = test::PriorityOneStepBelow(test::OwnThreadPriority());
  EXPECT_EQ(resolver_->Priorities(), (std::vector<int>{expected, expected, expected}));
}

}  // namespace
}  // namespace tvk
