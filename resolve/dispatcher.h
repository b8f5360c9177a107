// The fixed schedule of the resolution phase: hands every row of the
// address table to its own lookup worker, never more than MaxRunningLookups
// at once (or as many as the options allow), pausing after every start and
// between passes, prints progress lines and waits a bounded time for the
// last workers. Called once per run on the main thread; see lookup_share.h
// for what the workers share and how the ones still running at the end are
// let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/address_table.h"
#include "resolve/lookup_share.h"
#include "resolve/lookup_worker.h"

namespace tvk {

constexpr std::int32_t MaxRunningLookups = DefaultLookups;
constexpr int StartPauseMs = 10;
constexpr int PollPauseMs = 100;
// The polls of the default drain: about a minute of pauses.
constexpr int DrainPolls = static_cast<int>(DefaultDrain / std::chrono::milliseconds(PollPauseMs));
static_assert(MaxRunningLookups == 30 && DrainPolls == 600);

struct TDispatchOptions : TLookupOptions {
  using TLookupOptions::TLookupOptions;

  std::chrono::milliseconds startPause{StartPauseMs};
  std::chrono::milliseconds pollPause{PollPauseMs};
  // Waits the given time; tests may record the pauses instead.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds time) {
    std::this_thread::sleep_for(time);
  };
  // Starts one worker; throws TRunError when it cannot.
  std::function<void(std::shared_ptr<TLookupShare>, std::int32_t)> startWorker = T1IP2dns::Start;

  // The drain as a count of polls: as many whole poll pauses as it holds.
  int DrainPollCount() const;
};

// More addresses than this get a word on how long the pauses take.
constexpr std::size_t PacingNoticeAbove = 1000;

// For more than PacingNoticeAbove addresses, the line that says how long the
// fixed schedule takes at least with maxRunning at once (a pause after each
// start, a poll between passes, answers at once) and that --fast does not
// pause; nothing for fewer.
std::optional<std::string> PacingNotice(std::size_t addresses, std::int32_t maxRunning);

// Returns when every worker has finished or the drain's polls are used up,
// with workers possibly still running; rethrows a failure to start a worker
// or to print a line. Either way no worker touches the table afterwards.
// Returns what each row's lookup came to (by row); the table is only read.
std::vector<TRowResult> DispatchLookups(const TAddressTable& table,
                                        const TDispatchOptions& options);

}  // namespace tvk
