// The lines of a live log waiting for their client's lookup, in input
// order. A line goes out when its address has settled or when the longest
// wait after it was read is over, whichever comes first, and never before
// a line read before it: output order is input order. Lines waiting take at
// most a budget of memory; past it the oldest go out at once, unanswered.
// A line is never dropped. Pure logic over times it is given; one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log/client_field.h"

namespace tvk {

using TSteadyClock = std::chrono::steady_clock;

struct TWaitingLine {
  std::string text;  // without its break, the client as the line spells it
  TSteadyClock::time_point readAt;
  std::int32_t row = -1;  // the client's address row; -1: the line has none
  TFieldSpan field;       // where the client is, when row >= 0
};

// Why a line went out.
enum class TLineRelease {
  NoAddress,  // no client address to wait for
  Settled,    // its address's lookup had ended (or the cache knew it)
  TimedOut,   // its wait was over before the lookup ended
  Memory,     // the budget of waiting lines was spent
};

class TPendingLines {
 public:
  // What a line costs besides its text, counted against the budget.
  static constexpr std::size_t LineOverhead = sizeof(TWaitingLine) + 16;

  TPendingLines(std::size_t budgetBytes, TSteadyClock::duration maxDelay)
      : budget_(budgetBytes), maxDelay_(maxDelay) {}

  void Add(TWaitingLine line);

  using TSettled = std::function<bool(std::int32_t row)>;
  using TRelease = std::function<void(TWaitingLine&& line, TLineRelease why)>;
  // Hands out, in order, the lines at the front that may go at now: first
  // the oldest while the budget is exceeded, then those whose row settled,
  // that have none, or whose wait is over. Stops at the first that must
  // still wait.
  void TakeReady(TSteadyClock::time_point now, const TSettled& settled, const TRelease& release);
  // Hands out every line, whatever it waits for (the run is ending).
  void TakeAll(const TSettled& settled, const TRelease& release);

  // When the front line's wait is over; nothing when no line waits.
  std::optional<TSteadyClock::time_point> NextDeadline() const;
  std::size_t Count() const { return lines_.size(); }
  std::size_t Bytes() const { return bytes_; }
  bool Empty() const { return lines_.empty(); }

 private:
  static std::size_t Cost(const TWaitingLine& line) { return line.text.size() + LineOverhead; }
  void Release(TLineRelease why, const TRelease& release);

  const std::size_t budget_;
  const TSteadyClock::duration maxDelay_;
  std::deque<TWaitingLine> lines_;
  std::size_t bytes_ = 0;
};

// The added delays of lines, for their percentiles: buckets about 3% wide
// from a microsecond up, in bounded memory however many lines a run sees.
class TDelayRecord {
 public:
  void Add(TSteadyClock::duration delay);
  std::uint64_t Count() const { return count_; }
  // The delay that part (0 to 1) of the lines took at most, in seconds;
  // 0 with no lines.
  double Percentile(double part) const;
  double Max() const { return maxSeconds_; }

 private:
  static constexpr int SubBuckets = 32;
  static constexpr int Powers = 40;  // 2^40 µs: about 12 days
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(SubBuckets * Powers, 0);
  std::uint64_t count_ = 0;
  double maxSeconds_ = 0;
};

}  // namespace tvk
