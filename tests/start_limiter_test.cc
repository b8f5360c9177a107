#include "resolve/start_limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvk {
namespace {

using TTime = TStartLimiter::TTime;
using std::chrono::milliseconds;

// Starts as eagerly as the limiter lets them, on a clock of the test's own:
// the times they start at.
std::vector<milliseconds> EagerStarts(std::int32_t perSecond, int count) {
  TStartLimiter limiter(perSecond);
  const TTime origin{std::chrono::hours(1)};
  TTime now = origin;
  std::vector<milliseconds> starts;
  for (int i = 0; i < count; ++i) {
    now = std::max(now, limiter.NextStartAt(now));
    limiter.Started(now);
    starts.push_back(std::chrono::duration_cast<milliseconds>(now - origin));
  }
  return starts;
}

TEST(StartLimiterTest, EagerStartsKeepTheBound) {
  const struct {
    std::int32_t perSecond;
    int count;
    std::vector<milliseconds> starts;
    const char* note;
  } cases[] = {
      {1, 3, {milliseconds(0), milliseconds(1000), milliseconds(2000)}, "one a second"},
      {2,
       5,
       {milliseconds(0), milliseconds(0), milliseconds(1000), milliseconds(1000),
        milliseconds(2000)},
       "a window's worth at once, then the next second"},
      {0, 3, {milliseconds(0), milliseconds(0), milliseconds(0)}, "no bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(EagerStarts(c.perSecond, c.count), c.starts);
  }
}

// The window slides: a start frees its place a second after it came, not
// at a second's boundary.
TEST(StartLimiterTest, WindowSlidesWithEachStart) {
  TStartLimiter limiter(2);
  const TTime t0{std::chrono::hours(1)};
  limiter.Started(t0);
  limiter.Started(t0 + milliseconds(600));
  EXPECT_EQ(limiter.NextStartAt(t0 + milliseconds(700)), t0 + milliseconds(1000));
  EXPECT_EQ(limiter.NextStartAt(t0 + milliseconds(1000)), t0 + milliseconds(1000));
  limiter.Started(t0 + milliseconds(1000));
  EXPECT_EQ(limiter.NextStartAt(t0 + milliseconds(1100)), t0 + milliseconds(1600));
  EXPECT_EQ(limiter.HighestRate(), 2u);
}

TEST(StartLimiterTest, HighestRateIsTheFullestSecond) {
  TStartLimiter limiter;  // no bound: the rate is only watched
  const TTime t0{std::chrono::hours(1)};
  for (const int at : {0, 100, 200, 1150, 1190, 1195, 1199, 2500}) {
    limiter.Started(t0 + milliseconds(at));
  }
  // (199 ms, 1199 ms] holds 1150, 1190, 1195, 1199 and 200: five.
  EXPECT_EQ(limiter.HighestRate(), 5u);
}

// Threads that start at once: the second window's worth waits for the
// first to leave, a second later (a lower bound holds on a busy machine).
TEST(StartLimiterTest, SharedLimiterMakesTheSecondWindowWait) {
  TSharedStartLimiter limiter(4);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&limiter] {
      limiter.AwaitStart();
      limiter.AwaitStart();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1000));
  EXPECT_EQ(limiter.HighestRate(), 4u);
}

}  // namespace
}  // namespace tvk
