// On Windows a user stops a console program with Ctrl-C or Ctrl-Break, or by
// closing its console: a control handler, which Windows runs on a thread of
// its own, removes the registered files, and the default handler then ends
// the process as it always does. A file open for writing can be removed
// only when it was opened to share deletion, which the output file is.
#include <windows.h>

#include <atomic>
#include <string>

#include "base/signal_slots.h"
#include "base/signals.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

std::atomic<bool> handlerInstalled{false};

BOOL WINAPI RemoveOnControl(DWORD) {
  for (TSignalSlot& slot : SignalSlots) {
    if (slot.used.load(std::memory_order_acquire)) {
      DeleteFileW(reinterpret_cast<const wchar_t*>(slot.path));
    }
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

void InstallRemovalHandler() {
  if (!handlerInstalled.exchange(true)) SetConsoleCtrlHandler(RemoveOnControl, TRUE);
}

std::string NativePathBytes(const std::string& path) {
  const std::wstring wide = WideText(path);
  return std::string(reinterpret_cast<const char*>(wide.c_str()),
                     (wide.size() + 1) * sizeof(wchar_t));
}

// Control events come on a thread of their own, not to one of ours: there
// is nothing to hold back.
TTerminatingSignalsHeld::TTerminatingSignalsHeld() : heldBefore_(0) {}
TTerminatingSignalsHeld::~TTerminatingSignalsHeld() = default;

}  // namespace tvk
