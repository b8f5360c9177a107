#include "resolve/dispatcher.h"
#include "resolve/lookup_pool.h"
#include "resolve/worker_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/run_error.h"
#include "tests/scripted_resolver.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;
using namespace std::chrono;
using Lines = std::vector<std::string>;

std::string AddressOf(int k) {
  static const char* const nets[] = {"192.0.2.", "198.51.100.", "203.0.113."};
  return nets[k / 256] + std::to_string(k % 256);
}

std::string LogOf(int rows) {
  std::string text;
  for (int k = 0; k < rows; ++k) text += AddressOf(k) + " - - [x] \"GET /\" 200 1\n";
  return text;
}

// One dispatch with the scripted resolver, fast pacing, and a record of the
// rows started and the lines printed.
class DispatchTest : public ::testing::Test {
 protected:
  TDispatchOptions Options(int drainPolls = 4000) {
    TDispatchOptions options(resolver_, [this](std::string_view line) { printed_.Print(line); });
    options.startPause = 1ms;
    options.pollPause = 5ms;
    options.drainPolls = drainPolls;
    options.startWorker = [this](std::shared_ptr<TLookupShare> share, std::int32_t row) {
      {
        std::lock_guard lock(mutex_);
        started_.push_back(row);
        share_ = share;
      }
      if (row == failAtRow_)
        throw TRunError("Thread creation error: Resource temporarily unavailable");
      if (noThreadOnce_.erase(row) > 0) {
        throw TThreadStartError("Thread creation error: Resource temporarily unavailable", true);
      }
      T1IP2dns::Start(std::move(share), row);
    };
    return options;
  }

  void Load(int rows) {
    lines_ = TLogLines::FromText(LogOf(rows));
    table_ = BuildAddressTable(lines_);
  }

  // Runs the dispatcher on a thread of its own, so the test can steer the
  // lookups meanwhile; Finish waits for it.
  void StartDispatch(const TDispatchOptions& options) {
    StartPhase([this, options] { DispatchLookups(table_, options); });
  }
  void StartPhase(std::function<void()> phase) {
    dispatcher_ = std::thread([this, phase] {
      try {
        phase();
      } catch (const TRunError& failure) {
        failure_ = failure.what();
      }
    });
  }

  // The fast schedule's options, counting the pool's threads in and out;
  // startThread fails for the thread numbers in failThreads_.
  TPoolOptions PoolOptions(std::int32_t maxRunning, std::chrono::milliseconds drain = 30s) {
    TPoolOptions options(resolver_, [this](std::string_view line) { printed_.Print(line); });
    options.maxRunning = maxRunning;
    options.drain = drain;
    options.startThread = [this](std::function<void()> body) {
      const int number = poolStarts_++;
      if (failThreads_.contains(number)) {
        throw TRunError("Thread creation error: Resource temporarily unavailable");
      }
      ++poolRunning_;
      return StartLoweredThread([this, body] {
        body();
        --poolRunning_;
      });
    };
    return options;
  }
  void Finish() { dispatcher_.join(); }

  // Waits until every worker started has ended, abandoned ones included.
  bool WorkersEnded() {
    const auto deadline = std::chrono::steady_clock::now() + test::WaitLimit;
    std::shared_ptr<TLookupShare> share;
    {
      std::lock_guard lock(mutex_);
      share = share_;
    }
    while ((share && share->RunningLookups.load() > 0) || poolRunning_.load() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::vector<std::string> Values() const {
    std::vector<std::string> values;
    for (std::int32_t row = 0; row < table_.RowCount(); ++row) values.emplace_back(table_.Value(row));
    return values;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (std::int32_t row = 0; row < table_.RowCount(); ++row) keys.emplace_back(table_.Key(row));
    return keys;
  }
  std::vector<std::int32_t> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  void TearDown() override {
    resolver_->LetAllGo();
    if (dispatcher_.joinable()) dispatcher_.join();
    EXPECT_TRUE(WorkersEnded());
  }

  std::shared_ptr<test::TScriptedResolver> resolver_ = std::make_shared<test::TScriptedResolver>();
  test::TLineRecorder printed_;
  TLogLines lines_ = TLogLines::FromText("");
  TAddressTable table_;
  std::thread dispatcher_;
  std::string failure_;
  std::int32_t failAtRow_ = -1;
  std::mutex mutex_;  // guards started_ and share_
  std::vector<std::int32_t> started_;
  std::shared_ptr<TLookupShare> share_;
  std::atomic<int> poolStarts_{0};
  std::atomic<int> poolRunning_{0};
  std::set<int> failThreads_;
  std::set<std::int32_t> noThreadOnce_;  // rows whose first start finds no thread
};

TEST_F(DispatchTest, EmptyTableStartsAndPrintsNothing) {
  DispatchLookups(table_, Options());
  EXPECT_TRUE(Started().empty());
  EXPECT_TRUE(printed_.Lines().empty());
}

TEST_F(DispatchTest, FiveRowsPrintOneStartLineThenEachChangedCount) {
  Load(5);
  resolver_->HoldLookups();
  StartDispatch(Options());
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
  TDispatchOptions options(resolver_, [&](std::string_view line) {
    events.push_back("print " + std::string(line));
  });
  options.drainPolls = 2;
  options.pause = [&](std::chrono::milliseconds time) {
    events.push_back("pause " + std::to_string(time.count()));
  };
  options.startWorker = [&](std::shared_ptr<TLookupShare>, std::int32_t row) {
    events.push_back("start " + std::to_string(row));
  };
  DispatchLookups(table_, options);
  EXPECT_EQ(events, (Lines{"start 0", "pause 10", "start 1", "pause 10", "start 2", "pause 10",
                           "print 0 (3)", "pause 100", "pause 100", "pause 100"}))
      << "one start pass, then two drain polls that find the same count";
}

// A long fixed schedule is announced; the bound counts starts, 10 ms each,
// and a 100 ms poll for every pass of maxRunning starts.
TEST(DispatchPacingTest, OnlyMoreThanAThousandAddressesAreAnnounced) {
  const struct {
    std::size_t addresses;
    std::int32_t maxRunning;
    std::optional<std::string> notice;
  } cases[] = {
      {0, 30, std::nullopt},
      {1000, 30, std::nullopt},
      {1001, 30, "1001 addresses to look up 10 ms apart take at least 14 seconds; --fast does not pause"},
      {3000, 30, "3000 addresses to look up 10 ms apart take at least 40 seconds; --fast does not pause"},
      {3000, 1, "3000 addresses to look up 10 ms apart take at least 330 seconds; --fast does not pause"},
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

TEST_F(DispatchTest, LookupsThatNeverEndAreAbandonedAfterTheDrain) {
  Load(5);
  resolver_->HoldLookups();
  DispatchLookups(table_, Options(20));
  EXPECT_EQ(printed_.Lines(), Lines{"0 (5)"});
  EXPECT_EQ(Values(), Keys());
  // The late answers must reach neither the table nor the console.
  resolver_->Answer(AddressOf(2), {.failure = "late failure"});
  resolver_->LetAllGo();
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(Values(), Keys());
  EXPECT_EQ(printed_.Lines(), Lines{"0 (5)"});
}

TEST_F(DispatchTest, AWorkerThatCannotStartEndsThePhase) {
  Load(10);
  resolver_->HoldLookups();
  failAtRow_ = 3;
  StartDispatch(Options());
  Finish();
  EXPECT_EQ(failure_, "Thread creation error: Resource temporarily unavailable");
  EXPECT_EQ(Started().size(), 4u);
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
  ASSERT_TRUE(printed_.WaitFor("7 (3)")) << "the pass ends at the row with no thread";
  resolver_->LetAllGo();
  Finish();
  EXPECT_EQ(failure_, "");
  EXPECT_EQ(resolver_->Calls().size(), 10u);
  EXPECT_EQ(Values()[3], "host-3.example");

  noThreadOnce_ = {0};
  TAddressTable other = BuildAddressTable(lines_);
  try {
    DispatchLookups(other, Options());
    ADD_FAILURE() << "with no worker running, no thread fails the phase";
  } catch (const TRunError& failure) {
    EXPECT_STREQ(failure.what(), "Thread creation error: Resource temporarily unavailable");
  }
}

TEST_F(DispatchTest, AWorkerFailurePrintsOneLineAndOthersGoOn) {
  Load(4);
  resolver_->Answer(AddressOf(1), {.failure = "resolver exploded"});
  DispatchLookups(table_, Options());
  const Lines printed = printed_.Lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), AddressOf(1) + "  /!\\ resolver exploded"),
            1);
  EXPECT_EQ(Values(), (Lines{"host-0.example", AddressOf(1), "host-2.example", "host-3.example"}));
}

// The rule for names is the resolver's (its own tests hold the full table);
// here only that a worker stores what it allows and nothing else.
TEST_F(DispatchTest, WorkersStoreOnlyNamesTheResolverAllows) {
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
  DispatchLookups(table_, Options());
  for (int k = 0; k < rows; ++k) {
    SCOPED_TRACE(cases[k].name.value_or("(no name)"));
    EXPECT_EQ(table_.Value(k), cases[k].stored ? *cases[k].name : AddressOf(k));
  }
}

TEST_F(DispatchTest, OnlyConvertibleFieldsAreLookedUpAsTheirAddress) {
  lines_ = TLogLines::FromText("010.0.0.1 a\nhost.example b\n2001:db8::1 c\n10.0.0.1\tx d\n");
  table_ = BuildAddressTable(lines_);
  DispatchLookups(table_, Options());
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

TEST_F(DispatchTest, WorkersRunOneStepBelowTheCallersPriority) {
  Load(3);
  DispatchLookups(table_, Options());
  const int expected = test::PriorityOneStepBelow(test::OwnThreadPriority());
  EXPECT_EQ(resolver_->Priorities(), (std::vector<int>{expected, expected, expected}));
}

// The fast schedule: a pool of threads that take rows as slots free.

TEST_F(DispatchTest, PoolKeepsTheBoundAndRefillsASlotTheMomentItFrees) {
  Load(200);
  resolver_->HoldLookups();
  StartPhase([this] { DispatchLookupsFast(table_, PoolOptions(8)); });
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

TEST_F(DispatchTest, PoolGivesRowsThatAreNoAddressNoSlot) {
  lines_ = TLogLines::FromText("host.example a\n192.0.2.1 b\nother.example c\n192.0.2.2 d\n");
  table_ = BuildAddressTable(lines_);
  DispatchLookupsFast(table_, PoolOptions(4));
  EXPECT_EQ(resolver_->Calls().size(), 2u);
  EXPECT_EQ(Values(), (Lines{"host.example", "host-1.example", "other.example", "host-2.example"}));
  for (const std::string& line : printed_.Lines()) {
    EXPECT_TRUE(line.starts_with("0 (") || line.starts_with("1 (") || line.starts_with("2 ("))
        << line << ": only the two addresses count";
  }
}

TEST_F(DispatchTest, PoolProgressChangesAndEndsWithTheLastPair) {
  Load(60);
  resolver_->HoldLookups();
  StartPhase([this] { DispatchLookupsFast(table_, PoolOptions(20)); });
  ASSERT_TRUE(printed_.WaitFor("40 (20)")) << testing::PrintToString(printed_.Lines());
  resolver_->LetAllGo();
  Finish();
  const Lines lines = printed_.Lines();
  EXPECT_EQ(lines.back(), "0 (0)");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]);
}

TEST_F(DispatchTest, PoolLetsGoOfLookupsAfterTheDrain) {
  Load(5);
  resolver_->HoldLookups();
  DispatchLookupsFast(table_, PoolOptions(5, 20ms));
  EXPECT_EQ(Values(), Keys());
  EXPECT_EQ(printed_.Lines().back(), "0 (5)");
  const std::size_t printedBefore = printed_.Lines().size();
  resolver_->Answer(AddressOf(4), {.failure = "late failure"});
  resolver_->LetAllGo();
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(Values(), Keys()) << "late answers never reach the table";
  EXPECT_EQ(printed_.Lines().size(), printedBefore) << "nor the console";
}

TEST_F(DispatchTest, PoolGoesOnWithFewerThreadsButNotWithNone) {
  Load(30);
  failThreads_ = {2, 3, 4};
  DispatchLookupsFast(table_, PoolOptions(5));
  EXPECT_EQ(poolStarts_.load(), 3) << "no more tries after the first failure";
  EXPECT_LE(resolver_->MaxInFlight(), 2);
  EXPECT_EQ(Values()[29], "host-29.example");

  failThreads_ = {0};
  poolStarts_ = 0;
  try {
    DispatchLookupsFast(table_, PoolOptions(5));
    ADD_FAILURE() << "no thread at all must fail the phase";
  } catch (const TRunError& failure) {
    EXPECT_STREQ(failure.what(), "Thread creation error: Resource temporarily unavailable");
  }
}

}  // namespace
}  // namespace tvk
