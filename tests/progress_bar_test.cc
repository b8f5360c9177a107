/*
 * Checks the progress bar at two levels. The first test hands finished states to BarText and
 * compares the text it returns. The second drives one TProgressBar through its phases in order,
 * with a clock that the test sets and callbacks that record frames and count clears. Nothing
 * sleeps, so which frames appear depends only on the times set here.
 */
#include "app/progress_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvk {
namespace {

using namespace std::chrono_literals;
using TPhase = TBarState::TPhase;

TEST(ProgressBarTest, TheTextOfEachPhase) {
  // The answered count is what remains of total: 3000 - 2900 - 30 = 70, and 70 over 2 s gives 35 a
  // second. Addresses left includes the running ones: 2900 + 30 = 2930.
  const auto lookups = [](std::size_t notStarted, std::int32_t running, std::size_t total,
                          double seconds) {
    TBarState state;
    state.phase = TPhase::LookingUp;
    state.linesRead = 120;
    state.lookups = {notStarted, running, total};
    state.secondsLookingUp = seconds;
    return state;
  };
  // The phase stays at its default, which must print as the first pass.
  TBarState reading;
  reading.fraction = 0.456;
  // With no fraction set, the default must show as ?% and not as 0%.
  TBarState unknownSize;
  TBarState writing;
  writing.phase = TPhase::Writing;
  writing.fraction = 1.0;
  writing.linesRead = 120;
  const struct {
    TBarState state;
    std::string text;
    const char* note;
  } cases[] = {
      {reading, "pass 1/2 reading | 45%", "the first pass, cut to the whole percent"},
      {unknownSize, "pass 1/2 reading | ?%", "a pipe has no size"},
      {lookups(2900, 30, 3000, 2),
       "lookups | addresses left 2930 | in flight 30 | answers/s 35 | time left "
       "1:24 | lines read 120",
       "70 answered in 2 s: 2930 left take 84 s more"},
      {lookups(0, 0, 3000, 10),
       "lookups | addresses left 0 | in flight 0 | answers/s 300 | time left 0:00 | lines "
       "read 120",
       "all answered"},
      {lookups(3000, 0, 3000, 0),
       "lookups | addresses left 3000 | in flight 0 | answers/s 0 | time left ? | lines read "
       "120",
       "nothing answered yet: no guess"},
      {lookups(1'000'000, 10, 1'000'010, 1),
       "lookups | addresses left 1000010 | in flight 10 | answers/s 0 | time left ? | "
       "lines read 120",
       "no answer in the first second"},
      {lookups(360'000, 0, 363'600, 36),
       "lookups | addresses left 360000 | in flight 0 | answers/s 100 | time "
       "left 1:00:00 | lines read 120",
       "an hour left"},
      {writing, "pass 2/2 writing | 100% | lines read 120", "the second pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(BarText(c.state), c.text);
  }
}

// Through the seam: at most ten frames a second within a phase, a new phase
// at once, the answers a second from the clock, and a clear only for a bar
// that was shown.
TEST(ProgressBarTest, FramesAreThrottledWithinAPhaseAndClearedOnce) {
  std::vector<std::string> frames;
  int clears = 0;
  // The bar's clock callback reads this variable by reference, so adding to it moves the bar's
  // time.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  TProgressBar bar([&](std::string_view text) { frames.emplace_back(text); }, [&] { ++clears; },
                   [&] { return now; });
  bar.Clear();
  EXPECT_EQ(clears, 0) << "nothing shown, nothing to clear";
  bar.Reading(0, 1000);
  now += 50ms;
  bar.Reading(500, 1000);  // too soon: not drawn
  // Now 110 ms after the 0% frame: the wait counts from the last frame drawn, not from the call
  // skipped at 50 ms.
  now += 60ms;
  bar.Reading(700, 1000);
  bar.Reading(1000, 1000);  // too soon again, but the end of the pass draws it
  // Neither Catch nor LinesRead adds a frame here; the 20 lines show up in the frames that follow.
  bar.Catch();
  bar.Catch();
  bar.LinesRead(20);
  bar.LookingUp({20, 0, 20});  // a new phase: drawn at once
  now += 2s;
  // 20 - 0 - 10 = 10 answers in 2 s make 5 a second, so the 10 left take 2 s.
  bar.LookingUp({0, 10, 20});
  bar.Writing(0, 1000);
  bar.Clear();
  bar.Clear();
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "pass 1/2 reading | 0%",
                        "pass 1/2 reading | 70%",
                        "pass 1/2 reading | 100%",
                        "lookups | addresses left 20 | in flight 0 | answers/s 0 | "
                        "time left ? | lines read 20",
                        "lookups | addresses left 10 | in flight 10 | answers/s 5 "
                        "| time left 0:02 | lines read 20",
                        "pass 2/2 writing | 0% | lines read 20",
                    }));
  EXPECT_EQ(clears, 1);
}

}  // namespace
}  // namespace tvk
