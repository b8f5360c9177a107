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

// A job object's limit is not read: nothing binds but the machine's memory.
std::optional<TMemoryLimit> ProcessMemoryLimit() { return std::nullopt; }

std::optional<TMemoryLimit> CgroupMemoryLimit() { return std::nullopt; }

}  // namespace tvk
