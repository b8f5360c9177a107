// The table of files that a terminating signal removes, shared by
// signals.cc (which fills it) and signals_<platform>.cc (whose handler reads
// it). A handler can reach nothing but globals and may read them only with
// async-signal-safe means, so each slot's name is complete before its flag
// says so. Not for use outside those files.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace tvk {

constexpr int SignalSlotCount = 4;
// Room for the longest path either platform takes (32,767 UTF-16 units on
// Windows) and its terminator.
constexpr std::size_t SignalSlotBytes = 65536 + 2;

struct TSignalSlot {
  std::atomic<bool> used{false};
  alignas(8) char path[SignalSlotBytes] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

extern TSignalSlot SignalSlots[SignalSlotCount];

// Given by the platform: installs the handler once (main thread), leaving a
// signal the process was started ignoring ignored.
void InstallRemovalHandler();
// The path as the platform's remove call reads it, terminator included.
std::string NativePathBytes(const std::string& path);

}  // namespace tvk
