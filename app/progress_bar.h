// The progress of a run as one line redrawn in place (--progress bar): the
// pass over the log, the lines read, the addresses left, the lookups in
// flight, the answers a second and the time left. The text is made here;
// showing and clearing it are passed in (the console's status line), and so
// is the clock. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "resolve/lookup_share.h"

namespace tvk {

// What the bar tells at one moment.
struct TBarState {
  enum class TPhase { Reading, LookingUp, Writing };
  TPhase phase = TPhase::Reading;
  // Reading and writing: the share of the log passed, when its size is known.
  std::optional<double> fraction;
  std::optional<std::uint64_t> linesRead;  // once the first pass has counted them
  TLookupProgress lookups;                 // looking up
  double secondsLookingUp = 0;             // since the first lookup's progress
};

// "pass 1/2 reading | 45%", "lookups | addresses left 30 | in flight 30 |
// answers/s 95 | time left 0:01 | lines read 120", "pass 2/2 writing | 60% |
// lines read 120".
std::string BarText(const TBarState& state);

class TProgressBar {
 public:
  using TClock = std::chrono::steady_clock;
  using TShow = std::function<void(std::string_view)>;
  using TClear = std::function<void()>;
  using TNow = std::function<TClock::time_point()>;

  TProgressBar(TShow show, TClear clear, TNow now = TClock::now);

  // The pass over the log with done bytes of size passed.
  void Reading(std::uint64_t done, std::optional<std::uint64_t> size);
  void Writing(std::uint64_t done, std::optional<std::uint64_t> size);
  void LinesRead(std::uint64_t lines) { state_.linesRead = lines; }
  void LookingUp(const TLookupProgress& progress);
  // Draws the last state if it was held back (the end of a pass).
  void Catch();
  // Takes the bar off the line, until the next frame.
  void Clear();

 private:
  // Draws the state, at most ten times a second unless the phase changed.
  void Show(TBarState::TPhase phase);
  static std::optional<double> FractionOf(std::uint64_t done, std::optional<std::uint64_t> size);

  const TShow show_;
  const TClear clear_;
  const TNow now_;
  TBarState state_;
  std::optional<TClock::time_point> lookupsStarted_;
  std::optional<TClock::time_point> lastShown_;
  bool shown_ = false;
  bool heldBack_ = false;  // the state has changed since it was last drawn
};

}  // namespace tvk
