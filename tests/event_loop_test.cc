/*
 * Runs the loop on the test's own thread and checks what ends a wait: a due timer, a wake from
 * another thread, a readable pipe or the time limit. Limits are absolute times on the loop's own
 * clock. RunOnce makes a single wait and reports whether something other than the limit ended it,
 * while RunUntil goes on until its condition holds or the limit passes. Where a wait must end
 * early the limit is Long, so a missed event shows as a late return.
 */
#include "resolve/event_loop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "posix_test.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;
using TClock = TEventLoop::TClock;

// Far beyond what any wait here takes, even with every core busy: a wait
// that returns only then has missed what should have ended it.
constexpr auto Long = 30s;

TEST(EventLoopTest, TimersFireInTheirOrderNotBeforeTheirTimeAndNotWhenCancelled) {
  TEventLoop loop;
  const TClock::time_point start = TClock::now();
  std::vector<std::string> fired;
  std::vector<TClock::duration> firedAfter;
  const auto record = [&](const std::string& name) {
    // The name is copied because the parameter is a reference that may be bound to a temporary,
    // gone once record returns. The vectors and start outlive the loop's runs, so references do
    // for them.
    return [&, name] {
      fired.push_back(name);
      firedAfter.push_back(TClock::now() - start);
    };
  };
  loop.At(start + 60ms, record("second"));
  loop.At(start + 20ms, record("first"));
  const TEventLoop::TTimerId cancelled = loop.At(start + 40ms, record("cancelled"));
  loop.Cancel(cancelled);
  loop.Cancel(cancelled);  // twice is harmless
  EXPECT_TRUE(loop.RunUntil(start + Long, [&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(firedAfter.size(), 2u);
  // Only lower bounds are checked: a busy machine may fire a timer late, but the loop must not
  // fire one early.
  EXPECT_GE(firedAfter[0], 20ms);
  EXPECT_GE(firedAfter[1], 60ms);
  EXPECT_FALSE(loop.NextTimer());
}

TEST(EventLoopTest, ATimerSetForNowByATimerFiresInTheNextRun) {
  TEventLoop loop;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop.At(TClock::now(), again);
  };
  loop.At(TClock::now(), again);
  // The timer set inside the callback is already due, so a loop that kept firing due timers would
  // count past 1 here, or not return at all.
  loop.RunOnce(TClock::now() + Long);
  EXPECT_EQ(runs, 1);
  loop.RunOnce(TClock::now() + Long);
  EXPECT_EQ(runs, 2);
}

TEST(EventLoopTest, AWaitEndsAtItsTimeWhenNothingHappens) {
  TEventLoop loop;
  const TClock::time_point start = TClock::now();
  EXPECT_FALSE(loop.RunOnce(start + 30ms));
  EXPECT_GE(TClock::now() - start, 30ms);
  EXPECT_FALSE(loop.RunUntil(start + 60ms, [] { return false; }));
  EXPECT_GE(TClock::now() - start, 60ms);
}

TEST(EventLoopTest, RunUntilAsksFirstAndDoesNotWaitWhenDone) {
  TEventLoop loop;
  loop.At(TClock::now() + Long, [] {});
  const TClock::time_point start = TClock::now();
  EXPECT_TRUE(loop.RunUntil(start + Long, [] { return true; }));
  EXPECT_LT(TClock::now() - start, Long / 2);
}

TEST(EventLoopTest, AWakeFromAnotherThreadEndsALongWait) {
  TEventLoop loop;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    loop.Wake();
  });
  const TClock::time_point start = TClock::now();
  EXPECT_TRUE(loop.RunOnce(start + Long));
  EXPECT_LT(TClock::now() - start, Long / 2);
  waker.join();
}

TEST(EventLoopTest, WakesBeforeTheWaitCountOnceAndAreThenTakenBack) {
  TEventLoop loop;
  loop.Wake();
  loop.Wake();
  const TClock::time_point start = TClock::now();
  EXPECT_TRUE(loop.RunOnce(start + Long));
  EXPECT_LT(TClock::now() - start, Long / 2);
  // One run used up both wakes, so this one must wait out its 20ms.
  EXPECT_FALSE(loop.RunOnce(TClock::now() + 20ms));
  loop.Wake();
  EXPECT_TRUE(loop.RunOnce(TClock::now() + Long));
}

// The pool's use: many threads leave a result and wake the loop, which
// must see every one of them without a wait running out.
TEST(EventLoopTest, NoWakeOfManyThreadsIsLost) {
  constexpr int Threads = 8;
  constexpr int WakesEach = 2000;
  TEventLoop loop;
  std::atomic<int> left{Threads * WakesEach};
  std::vector<std::thread> wakers;
  for (int t = 0; t < Threads; ++t) {
    wakers.emplace_back([&] {
      for (int i = 0; i < WakesEach; ++i) {
        // The count drops before the wake, so whoever is woken can see the result. The release
        // pairs with the acquire load in the waiting loop.
        left.fetch_sub(1, std::memory_order_release);
        loop.Wake();
      }
    });
  }
  // A lost wake shows as a run that waits for its time to run out while
  // results it should have seen are there.
  constexpr auto Lost = 10s;
  bool lateRun = false;
  while (left.load(std::memory_order_acquire) > 0) {
    const TClock::time_point start = TClock::now();
    loop.RunOnce(start + Lost);
    if (TClock::now() - start >= Lost) lateRun = true;
  }
  // The count may reach zero before the last threads have made their Wake calls, so they are
  // joined while the loop still exists.
  for (std::thread& waker : wakers) waker.join();
  EXPECT_FALSE(lateRun);
}

TVK_POSIX_TEST(EventLoopTest, AWatchedSocketsHandlerSeesItReadyAndNotAfterUnwatch, "a pipe")
({
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  TEventLoop loop;
  int readable = 0;
  const auto socket = static_cast<TEventLoop::TSocket>(ends[0]);
  loop.Watch(socket, true, false, [&](TSocketEvents seen) {
    if (seen.readable) ++readable;
    char byte;
    // Taking the byte empties the pipe; left there, it would keep the pipe readable and the
    // handler could be called again.
    ASSERT_EQ(read(ends[0], &byte, 1), 1);
  });
  EXPECT_FALSE(loop.RunOnce(TClock::now() + 20ms));
  EXPECT_EQ(readable, 0);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  EXPECT_TRUE(loop.RunUntil(TClock::now() + Long, [&] { return readable == 1; }));
  loop.Unwatch(socket);
  ASSERT_EQ(write(ends[1], "y", 1), 1);
  loop.RunOnce(TClock::now() + 20ms);
  EXPECT_EQ(readable, 1);
  close(ends[0]);
  close(ends[1]);
})

}  // namespace
}  // namespace tvk
