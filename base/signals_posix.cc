#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "base/signals.h"

namespace tvk {
namespace {

constexpr int TerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int SlotCount = 4;

// The names a signal handler removes. A handler can reach nothing but
// globals, and may only read them with async-signal-safe means: each slot's
// name is complete before its flag says so.
struct TSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX + 1] = {};
};
TSlot slots[SlotCount];
std::atomic<bool> handlersInstalled{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

// Only unlink and the re-raise: both are async-signal-safe. The handler was
// installed to reset itself, so the raised signal, delivered once it
// returns, ends the process with the signal's usual status.
void RemoveAndEnd(int signal) {
  for (TSlot& slot : slots) {
    if (slot.used.load(std::memory_order_acquire)) unlink(slot.path);
  }
  raise(signal);
}

void InstallHandlers() {
  if (handlersInstalled.exchange(true)) return;
  for (const int signal : TerminatingSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RemoveAndEnd;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

sigset_t TerminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : TerminatingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

TRemoveOnTerminatingSignal::TRemoveOnTerminatingSignal(const std::string& path) : slot_(-1) {
  InstallHandlers();
  if (path.size() > PATH_MAX) throw std::length_error("path too long to register");
  for (int i = 0; i < SlotCount; ++i) {
    if (slots[i].used.load()) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].used.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
  throw std::length_error("too many files to remove on a signal");
}

TRemoveOnTerminatingSignal::~TRemoveOnTerminatingSignal() {
  slots[slot_].used.store(false, std::memory_order_release);
}

TTerminatingSignalsHeld::TTerminatingSignalsHeld() : heldBefore_(0) {
  const sigset_t set = TerminatingSet();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  for (unsigned i = 0; i < std::size(TerminatingSignals); ++i) {
    if (sigismember(&before, TerminatingSignals[i]) == 1) heldBefore_ |= 1u << i;
  }
}

TTerminatingSignalsHeld::~TTerminatingSignalsHeld() {
  sigset_t release;
  sigemptyset(&release);
  for (unsigned i = 0; i < std::size(TerminatingSignals); ++i) {
    if ((heldBefore_ & (1u << i)) == 0) sigaddset(&release, TerminatingSignals[i]);
  }
  pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
}

}  // namespace tvk
