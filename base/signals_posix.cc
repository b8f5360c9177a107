#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <string>

#include "base/signal_slots.h"
#include "base/signals.h"

namespace tvk {
namespace {

constexpr int TerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<bool> handlersInstalled{false};

// Only unlink and the re-raise: both are async-signal-safe. The handler was
// installed to reset itself, so the raised signal, delivered once it
// returns, ends the process with the signal's usual status.
void RemoveAndEnd(int signal) {
  for (TSignalSlot& slot : SignalSlots) {
    if (slot.used.load(std::memory_order_acquire)) unlink(slot.path);
  }
  raise(signal);
}

sigset_t TerminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : TerminatingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

// A signal the process was started ignoring (SIGHUP under nohup) stays
// ignored: the caller asked for that.
void InstallRemovalHandler() {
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

std::string NativePathBytes(const std::string& path) {
  return std::string(path.c_str(), path.size() + 1);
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
