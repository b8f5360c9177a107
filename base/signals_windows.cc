// On Windows a user stops a console program with Ctrl-C or Ctrl-Break, or by
// closing its console: a control handler, which Windows runs on a thread of
// its own, removes the registered files, and the default handler then ends
// the process as it always does. A file open for writing can be removed
// only when it was opened to share deletion, which the output file is.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "base/signals.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

constexpr int SlotCount = 4;
constexpr std::size_t MaxPath = 32768;

// The names the handler removes; each name is complete before its flag says so.
struct TSlot {
  std::atomic<bool> used{false};
  wchar_t path[MaxPath] = {};
};
TSlot slots[SlotCount];
std::atomic<bool> handlerInstalled{false};

BOOL WINAPI RemoveOnControl(DWORD) {
  for (TSlot& slot : slots) {
    if (slot.used.load(std::memory_order_acquire)) DeleteFileW(slot.path);
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

TRemoveOnTerminatingSignal::TRemoveOnTerminatingSignal(const std::string& path) : slot_(-1) {
  if (!handlerInstalled.exchange(true)) SetConsoleCtrlHandler(RemoveOnControl, TRUE);
  const std::wstring wide = WideText(path);
  if (wide.size() >= MaxPath) throw std::length_error("path too long to register");
  for (int i = 0; i < SlotCount; ++i) {
    if (slots[i].used.load()) continue;
    std::memcpy(slots[i].path, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    slots[i].used.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
  throw std::length_error("too many files to remove on a signal");
}

TRemoveOnTerminatingSignal::~TRemoveOnTerminatingSignal() {
  slots[slot_].used.store(false, std::memory_order_release);
}

// Control events come on a thread of their own, not to one of ours: there
// is nothing to hold back.
TTerminatingSignalsHeld::TTerminatingSignalsHeld() : heldBefore_(0) {}
TTerminatingSignalsHeld::~TTerminatingSignalsHeld() = default;

}  // namespace tvk
