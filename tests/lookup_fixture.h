// The fixture the lookup schedules' tests share: a table of documentation
// addresses, the scripted resolver, fast pacing for the fixed schedule, a
// counted pool for the fast one, and records of what started and printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/run_error.h"
#include "log/address_table.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "resolve/dispatcher.h"
#include "resolve/lookup_pool.h"
#include "resolve/worker_thread.h"
#include "tests/scripted_resolver.h"
#include "tests/test_support.h"

namespace tvk::test {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

inline std::string AddressOf(int k) {
  static const char* const nets[] = {"192.0.2.", "198.51.100.", "203.0.113."};
  return nets[k / 256] + std::to_string(k % 256);
}

inline std::string LogOf(int rows) {
  std::string text;
  for (int k = 0; k < rows; ++k) text += AddressOf(k) + " - - [x] \"GET /\" 200 1\n";
  return text;
}

// One lookup phase of either schedule with the scripted resolver, fast
// pacing, and a record of the rows started and the lines printed.
class LookupTest : public ::testing::Test {
 protected:
  TDispatchOptions Options(std::chrono::milliseconds drain = 20s) {
    TDispatchOptions options(resolver_, [this](std::string_view line) { printed_.Print(line); });
    options.startPause = 1ms;
    options.pollPause = 5ms;
    options.drain = drain;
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
    StartPhase([this, options] { Keep(DispatchLookups(table_, options)); });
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

  // What a schedule gave back, for Values; returns it.
  const std::vector<TRowResult>& Keep(std::vector<TRowResult> results) {
    std::lock_guard lock(mutex_);
    results_ = std::move(results);
    return results_;
  }
  // The rows' names as the schedule last gave them, the field itself
  // elsewhere.
  std::vector<std::string> Values() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> values;
    for (std::int32_t row = 0; row < table_.RowCount(); ++row) {
      const auto at = static_cast<std::size_t>(row);
      const bool named = at < results_.size() && results_[at].outcome == TLookupOutcome::Named;
      values.emplace_back(named ? results_[at].name : std::string(table_.Value(row)));
    }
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
  std::vector<TRowResult> results_;  // guarded by mutex_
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

}  // namespace tvk::test
