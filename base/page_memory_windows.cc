// Pages from VirtualAlloc. Windows cannot grow an allocation in place, so a
// grown buffer is a new one with the content copied.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/page_memory.h"

namespace tvk {

std::size_t RoundToPages(std::size_t bytes) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  return (bytes + page - 1) / page * page;
}

char* MapPages(std::size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

char* GrowPages(char* data, std::size_t oldBytes, std::size_t newBytes) {
  char* grown = MapPages(newBytes);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, data, oldBytes);
  UnmapPages(data, oldBytes);
  return grown;
}

void UnmapPages(char* data, std::size_t) noexcept { VirtualFree(data, 0, MEM_RELEASE); }

// What can still be committed, and what address space is left.
std::size_t AvailableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return SIZE_MAX;
  return static_cast<std::size_t>(std::min(status.ullAvailPageFile, status.ullAvailVirtual));
}

}  // namespace tvk
