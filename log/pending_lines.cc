/*
 * Queues lines in input order and hands them out from the front only, so a line that is ready
 * still waits behind one that is not. Each line's cost is added on entry and taken off on exit,
 * which keeps the byte total in step with the queue. Separately, delays are counted in a fixed
 * histogram, from which percentiles are read as bucket upper ends.
 */
#include "log/pending_lines.h"

#include <algorithm>
#include <bit>

namespace tvk {

void TPendingLines::Add(TWaitingLine line) {
  bytes_ += Cost(line);
  lines_.push_back(std::move(line));
}

void TPendingLines::Release(TLineRelease why, const TRelease& release) {
  // The line leaves the queue and the total before the callback runs, so the callback sees both up
  // to date.
  TWaitingLine line = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= Cost(line);
  release(std::move(line), why);
}

void TPendingLines::TakeReady(TSteadyClock::time_point now, const TSettled& settled,
                              const TRelease& release) {
  while (!lines_.empty()) {
    const TWaitingLine& front = lines_.front();
    // The order of these tests picks the reason reported: a settled line counts as Settled even
    // when the budget is exceeded or its wait is over.
    if (front.row < 0) {
      Release(TLineRelease::NoAddress, release);
    } else if (settled(front.row)) {
      Release(TLineRelease::Settled, release);
    } else if (bytes_ > budget_) {
      Release(TLineRelease::Memory, release);
    } else if (now >= front.readAt + maxDelay_) {
      Release(TLineRelease::TimedOut, release);
    } else {
      return;
    }
  }
}

void TPendingLines::TakeAll(const TSettled& settled, const TRelease& release) {
  while (!lines_.empty()) {
    const TWaitingLine& front = lines_.front();
    // An unsettled line is reported as TimedOut even if its deadline has not come.
    const TLineRelease why = front.row < 0        ? TLineRelease::NoAddress
                             : settled(front.row) ? TLineRelease::Settled
                                                  : TLineRelease::TimedOut;
    Release(why, release);
  }
}

std::optional<TSteadyClock::time_point> TPendingLines::NextDeadline() const {
  if (lines_.empty()) return std::nullopt;
  return lines_.front().readAt + maxDelay_;
}

void TDelayRecord::Add(TSteadyClock::duration delay) {
  // A negative delay counts as 0, since the unsigned cast would make it huge.
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
  ++count_;
  maxSeconds_ = std::max(maxSeconds_, std::chrono::duration<double>(delay).count());
  // Below SubBuckets µs one bucket a microsecond; above, SubBuckets buckets
  // between each power of two and the next.
  std::size_t index = micros;
  if (micros >= SubBuckets) {
    const int power = std::bit_width(micros) - 1;  // >= 5
    const int shift = power - std::bit_width(static_cast<unsigned>(SubBuckets)) + 1;
    // For 100 µs, power is 6 and shift 1, so sub is 50 - 32 = 18 and the index 32 * 2 + 18 = 82.
    const std::uint64_t sub = (micros >> shift) - SubBuckets;
    index = static_cast<std::size_t>(SubBuckets * (shift + 1) + sub);
  }
  // Delays beyond the table's range share the last bucket.
  index = std::min(index, buckets_.size() - 1);
  ++buckets_[index];
}

double TDelayRecord::Percentile(double part) const {
  if (count_ == 0) return 0;
  // At least 1, so that part 0 finds the first filled bucket rather than an empty one.
  const auto wanted = static_cast<std::uint64_t>(std::max(1.0, part * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t index = 0; index < buckets_.size(); ++index) {
    seen += buckets_[index];
    if (seen < wanted) continue;
    // The bucket's upper end, in microseconds.
    double micros = static_cast<double>(index + 1);
    if (index >= SubBuckets) {
      const std::size_t shift = index / SubBuckets - 1;
      const std::size_t sub = index % SubBuckets;
      // Undoes the mapping in Add: index 82 gives shift 1 and sub 18, so (32 + 18 + 1) << 1 = 102
      // µs.
      micros = static_cast<double>((SubBuckets + sub + 1) << shift);
    }
    // A bucket's end can lie above every delay in it; the cap keeps the answer within the longest
    // delay seen.
    return std::min(micros / 1e6, maxSeconds_);
  }
  return maxSeconds_;
}

}  // namespace tvk
