/*
 * Turns reports of progress into one line of text and hands it to the show callback. Reading,
 * LookingUp and Writing store their figures in state_ and then call Show, which draws at once or
 * only sets heldBack_. Catch draws such a held-back state later, and Clear drops it.
 */
#include "app/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tvk {
namespace {

constexpr std::chrono::milliseconds ShownAtMostEvery{100};

std::string Percent(const std::optional<double>& fraction) {
  if (!fraction) return "?%";
  // Rounded down, so 999 of 1000 bytes read as 99% and not as 100%.
  return std::to_string(static_cast<int>(std::floor(std::clamp(*fraction, 0.0, 1.0) * 100))) + "%";
}

// "0:05", "12:34", "1:02:03".
std::string Duration(double seconds) {
  // Rounded up, so 0.3 seconds left show as 0:01; only zero or less gives 0:00.
  const auto whole = static_cast<unsigned long long>(std::ceil(std::max(seconds, 0.0)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

std::string LinesPart(const TBarState& state) {
  return state.linesRead ? " | lines read " + std::to_string(*state.linesRead) : "";
}

// The line count comes last: it no longer changes, and a narrow terminal
// cuts the bar from its end.
std::string LookupsText(const TBarState& state) {
  const TLookupProgress& at = state.lookups;
  const std::size_t left = at.notStarted + static_cast<std::size_t>(std::max(at.running, 0));
  // The sizes are unsigned: without the test, a total below left would wrap to a huge count. With
  // 125 in total, 0 not started and 30 running, 95 are answered.
  const std::size_t answered = at.total > left ? at.total - left : 0;
  const double perSecond =
      state.secondsLookingUp > 0 ? static_cast<double>(answered) / state.secondsLookingUp : 0;
  std::string text = "lookups | addresses left " + std::to_string(left) + " | in flight " +
                     std::to_string(at.running) + " | answers/s " +
                     std::to_string(static_cast<std::uint64_t>(std::llround(perSecond)));
  text += " | time left ";
  // Zero left is tested first, so finished lookups show 0:00 even without a rate. 30 left at 95 a
  // second is 0.32 seconds, shown as 0:01.
  text += left == 0       ? Duration(0)
          : perSecond > 0 ? Duration(static_cast<double>(left) / perSecond)
                          : "?";
  return text + LinesPart(state);
}

}  // namespace

std::string BarText(const TBarState& state) {
  switch (state.phase) {
    case TBarState::TPhase::Reading:
      return "pass 1/2 reading | " + Percent(state.fraction);
    case TBarState::TPhase::LookingUp:
      return LookupsText(state);
    case TBarState::TPhase::Writing:
      return "pass 2/2 writing | " + Percent(state.fraction) + LinesPart(state);
  }
  return {};
}

TProgressBar::TProgressBar(TShow show, TClear clear, TNow now)
    : show_(std::move(show)), clear_(std::move(clear)), now_(std::move(now)) {}

std::optional<double> TProgressBar::FractionOf(std::uint64_t done,
                                               std::optional<std::uint64_t> size) {
  // An empty log has no share to tell and would divide by zero; it shows as "?%".
  if (!size || *size == 0) return std::nullopt;
  return static_cast<double>(std::min(done, *size)) / static_cast<double>(*size);
}

void TProgressBar::Reading(std::uint64_t done, std::optional<std::uint64_t> size) {
  state_.fraction = FractionOf(done, size);
  Show(TBarState::TPhase::Reading);
}

void TProgressBar::Writing(std::uint64_t done, std::optional<std::uint64_t> size) {
  state_.fraction = FractionOf(done, size);
  Show(TBarState::TPhase::Writing);
}

void TProgressBar::LookingUp(const TLookupProgress& progress) {
  const TClock::time_point now = now_();
  // Set by the first report and never reset, so the rate is an average since then. That first
  // report has zero seconds elapsed and shows "?" while addresses are left.
  if (!lookupsStarted_) lookupsStarted_ = now;
  state_.lookups = progress;
  state_.secondsLookingUp = std::chrono::duration<double>(now - *lookupsStarted_).count();
  Show(TBarState::TPhase::LookingUp);
}

void TProgressBar::Catch() {
  if (!heldBack_) return;
  heldBack_ = false;
  // The next frame's pause counts from this draw too.
  lastShown_ = now_();
  show_(BarText(state_));
}

void TProgressBar::Clear() {
  if (shown_) clear_();
  // With shown_ false, the next Show draws at once, however recent the last frame.
  shown_ = false;
  heldBack_ = false;
}

void TProgressBar::Show(TBarState::TPhase phase) {
  const TClock::time_point now = now_();
  // Must be worked out before state_.phase is overwritten below. In one phase, reports at 0, 40
  // and 100 ms are drawn, held back and drawn.
  const bool sameRecently =
      shown_ && phase == state_.phase && lastShown_ && now - *lastShown_ < ShownAtMostEvery;
  state_.phase = phase;
  heldBack_ = sameRecently;
  if (sameRecently) return;
  lastShown_ = now;
  shown_ = true;
  show_(BarText(state_));
}

}  // namespace tvk
