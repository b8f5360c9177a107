// What can still be committed, and what address space is left.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "base/memory_limits.h"

namespace tvk {

std::size_t AvailableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return SIZE_MAX;
  return static_cast<std::size_t>(std::min(status.ullAvailPageFile, status.ullAvailVirtual));
}

}  // namespace tvk
