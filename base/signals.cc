/*
 * Registration claims a free slot of the shared table by filling in the path and setting its flag;
 * the destructor clears only the flag.
 */
#include "base/signals.h"

#include <cstring>
#include <stdexcept>

#include "base/signal_slots.h"

namespace tvk {

TSignalSlot SignalSlots[SignalSlotCount];

TRemoveOnTerminatingSignal::TRemoveOnTerminatingSignal(const std::string& path) : slot_(-1) {
  InstallRemovalHandler();
  const std::string native = NativePathBytes(path);
  if (native.size() > SignalSlotBytes) throw std::length_error("path too long to register");
  for (int i = 0; i < SignalSlotCount; ++i) {
    if (SignalSlots[i].used.load()) continue;
    std::memcpy(SignalSlots[i].path, native.data(), native.size());
    // Pairs with the handler's acquire load: seeing true means seeing the whole path.
    SignalSlots[i].used.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
  throw std::length_error("too many files to remove on a signal");
}

TRemoveOnTerminatingSignal::~TRemoveOnTerminatingSignal() {
  SignalSlots[slot_].used.store(false, std::memory_order_release);
}

}  // namespace tvk
