/*
 * Runs the dispatcher over small address tables with a scripted resolver that holds its lookups
 * until the test lets them go, so that the number of running workers at each step is known. The
 * printed lines, "rows not started (lookups running)", serve both as the thing checked and as the
 * signal to go on: a test waits for a line before it frees the next lookup. Most tests load a
 * table, hold the lookups, start the phase, free lookups and then call Finish before they read the
 * results. Others replace the pauses and the worker start by recorders, or make a start fail.
 */
#include "resolve/dispatcher.h"

#include <gtest/gtest.h>

#include "tests/lookup_fixture.h"

namespace tvk {
namespace {

using test::AddressOf;
using test::Lines;
using namespace std::chrono_literals;

// The fixed schedule: one worker a row, pauses after starts and between passes.
using DispatchTest = test::LookupTest;

TEST_F(DispatchTest, EmptyTableStartsAndPrintsNothing) {
  Keep(DispatchLookups(table_, Options()));
  EXPECT_TRUE(Started().empty());
  EXPECT_TRUE(printed_.Lines().empty());
}

TEST_F(DispatchTest, FiveRowsPrintOneStartLineThenEachChangedCount) {
  Load(5);
  resolver_->HoldLookups();
  StartDispatch(Options());
  // Waiting for each line before letting one lookup go keeps two of them from ending between two
  // polls, which would skip a count.
  for (int running = 5; running >= 1; --running) {
    ASSERT_TRUE(printed_.WaitFor("0 (" + std::to_string(running) + ")"));
    resolver_->LetGo(1);
  }
  Finish();
  EXPECT_EQ(printed_.Lines(), (Lines{"0 (5)", "0 (4)", "0 (3)", "0 (2)", "0 (1)"}))
      << "no line for 0 once the last lookup ends";
  EXPECT_EQ(Values(), (Lines{"host-0.example", "host-1.example", "host-2.example", "host-3.example",
                             "host-4.example"}));
}

TEST_F(DispatchTest, The31stRowStartsOnlyWhenASlotFrees) {
  Load(31);
  resolver_->HoldLookups();
  StartDispatch(Options());
  ASSERT_TRUE(printed_.WaitFor("1 (30)"));
  std::this_thread::sleep_for(50ms);  // ten passes that find no free slot
  EXPECT_EQ(Started().size(), 30u);
  EXPECT_EQ(printed_.Lines(), Lines{"1 (30)"}) << "a pass that starts nothing prints nothing";
  resolver_->LetGo(1);
  // The freed slot goes to row 30 at once, so the running count is 30 again while the rows left
  // drop from 1 to 0.
  ASSERT_TRUE(printed_.WaitFor("0 (30)"));
  EXPECT_EQ(Started().size(), 31u);
  resolver_->LetAllGo();
  Finish();
  EXPECT_EQ(Values().back(), "host-30.example");
}

TEST_F(DispatchTest, HundredRowsStartInOrderNeverMoreThanThirtyAtOnce) {
  Load(100);
  resolver_->HoldLookups();
  StartDispatch(Options());
  ASSERT_TRUE(printed_.WaitFor("70 (30)"));
  EXPECT_EQ(printed_.Lines(), Lines{"70 (30)"});
  resolver_->LetAllGo();
  Finish();
  std::vector<std::int32_t> inOrder(100);
  for (std::int32_t row = 0; row < 100; ++row) inOrder[static_cast<std::size_t>(row)] = row;
  EXPECT_EQ(Started(), inOrder);
  EXPECT_LE(resolver_->MaxInFlight(), MaxRunningLookups);
  EXPECT_EQ(resolver_->Calls().size(), 100u);
  const Lines values = Values();
  EXPECT_EQ(std::count_if(values.begin(), values.end(),
                          [](const std::string& v) { return v.ends_with(".example"); }),
            100);
}

// The order of starts, pauses and lines, recorded without a clock: each
// start is followed by its pause, and a pass's line comes after the pause
// that follows its last start.
TEST_F(DispatchTest, PassesPauseAfterEachStartAndPrintAfterTheLastPause) {
  Load(3);
  Lines events;
  // With the printer, the pause and the worker start all recorded, no time passes and no lookup
  // runs; the three workers never end, so the count stays at 3.
  TDispatchOptions options(
      resolver_, [&](std::string_view line) { events.push_back("print " + std::string(line)); });
  options.drain = 200ms;
  options.pause = [&](std::chrono::milliseconds time) {
    events.push_back("pause " + std::to_string(time.count()));
  };
  options.startWorker = [&](std::shared_ptr<TLookupShare>, std::int32_t row) {
    events.push_back("start " + std::to_string(row));
  };
  Keep(DispatchLookups(table_, options));
  EXPECT_EQ(events, (Lines{"start 0", "pause 10", "start 1", "pause 10", "start 2", "pause 10",
                           "print 0 (3)", "pause 100", "pause 100", "pause 100"}))
      << "one start pass, then the drain's two polls (200 ms of 100 ms pauses) that find the same "
         "count";
}

// A long fixed schedule is announced; the bound counts starts, 10 ms each,
// and a 100 ms poll for every pass of maxRunning starts.
TEST(DispatchPacingTest, OnlyMoreThanAThousandAddressesAreAnnounced) {
  // The seconds are rounded up: 1001 starts take 10.01 s and their 34 passes 3.4 s, 13.41 s in
  // all, told as 14. With one worker, 3000 passes add 300 s to the 30 s of starts.
  const struct {
    std::size_t addresses;
    std::int32_t maxRunning;
    std::optional<std::string> notice;
  } cases[] = {
      {0, 30, std::nullopt},
      {1000, 30, std::nullopt},
      {1001, 30,
       "1001 addresses to look up 10 ms apart take at least 14 seconds; --fast does not pause"},
      {3000, 30,
       "3000 addresses to look up 10 ms apart take at least 40 seconds; --fast does not pause"},
      {3000, 1,
       "3000 addresses to look up 10 ms apart take at least 330 seconds; --fast does not pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.addresses << " at " << c.maxRunning);
    EXPECT_EQ(PacingNotice(c.addresses, c.maxRunning), c.notice);
  }
}

TEST(DispatchOptionsTest, ResolverAndLinePrinterAreRequired) {
  const auto printer = [](std::string_view) {};
  EXPECT_EQ(TDispatchOptions(std::make_shared<test::TScriptedResolver>(), printer).maxRunning,
            MaxRunningLookups);
  EXPECT_THROW(TDispatchOptions(nullptr, printer), std::invalid_argument);
  EXPECT_THROW(TDispatchOptions(std::make_shared<test::TScriptedResolver>(), nullptr),
               std::invalid_argument);
}

TEST_F(DispatchTest, AWorkerThatCannotStartEndsThePhase) {
  Load(10);
  resolver_->HoldLookups();
  failAtRow_ = 3;
  StartDispatch(Options());
  Finish();
  EXPECT_EQ(failure_, "Thread creation error: Resource temporarily unavailable");
  // Rows 0 to 2 started and row 3 was tried, which counts here too; no row after it is tried.
  EXPECT_EQ(Started().size(), 4u);
  // The lookups are let go only after Finish, so the phase has to report its failure while three
  // of them are still held.
  resolver_->LetAllGo();
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(Values(), Keys()) << "workers started before the failure are let go";
}

// No thread for a moment (the thread limit): the row waits for a later pass
// while a running worker can free one; with none running the phase fails.
TEST_F(DispatchTest, ARowWithNoThreadForNowWaitsForALaterPass) {
  Load(10);
  resolver_->HoldLookups();
  noThreadOnce_ = {3};
  StartDispatch(Options());
  // Rows 0 to 2 run, and rows 3 to 9 are left, row 3 still among them.
  ASSERT_TRUE(printed_.WaitFor("7 (3)")) << "the pass ends at the row with no thread";
  resolver_->LetAllGo();
  Finish();
  EXPECT_EQ(failure_, "");
  EXPECT_EQ(resolver_->Calls().size(), 10u);
  EXPECT_EQ(Values()[3], "host-3.example");

  // Row 0 is the first to start, so no running worker could give back a thread and waiting would
  // be no use.
  noThreadOnce_ = {0};
  TAddressTable other = BuildAddressTable(lines_);
  try {
    DispatchLookups(other, Options());
    ADD_FAILURE() << "with no worker running, no thread fails the phase";
  } catch (const TRunError& failure) {
    EXPECT_STREQ(failure.what(), "Thread creation error: Resource temporarily unavailable");
  }
}

}  // namespace
}  // namespace tvk
