// Pages from anonymous mappings. Growth by mremap moves no bytes, so growing
// a buffer never needs twice its memory.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/page_memory.h"

namespace tvk {
namespace {

// Large buffers are filled front to back at once; huge pages cut the page
// faults that otherwise dominate reading a big log into fresh memory.
void AdviseHugePages(char* data, std::size_t bytes) {
  if (bytes >= (std::size_t{4} << 20)) madvise(data, bytes, MADV_HUGEPAGE);
}

// MemAvailable of /proc/meminfo: free memory and what can be reclaimed.
std::size_t SystemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> label >> kib >> unit) {
    if (label == "MemAvailable:") return kib * 1024;
  }
  return SIZE_MAX;
}

// Fields of /proc/self/statm, in pages: 0 is the address space, 5 the data.
std::size_t StatmPages(int field) {
  std::ifstream statm("/proc/self/statm");
  std::size_t value = 0;
  for (int i = 0; i <= field && statm >> value; ++i) {
  }
  return statm ? value : 0;
}

std::size_t LeftUnder(int resource, int statmField) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const std::size_t used = StatmPages(statmField) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}

}  // namespace

std::size_t AvailableMemory() {
  return std::min({SystemAvailable(), LeftUnder(RLIMIT_AS, 0), LeftUnder(RLIMIT_DATA, 5)});
}

std::size_t RoundToPages(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

char* MapPages(std::size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  AdviseHugePages(static_cast<char*>(data), bytes);
  return static_cast<char*>(data);
}

char* GrowPages(char* data, std::size_t oldBytes, std::size_t newBytes) {
  void* moved = mremap(data, oldBytes, newBytes, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return nullptr;
  AdviseHugePages(static_cast<char*>(moved), newBytes);
  return static_cast<char*>(moved);
}

void UnmapPages(char* data, std::size_t bytes) noexcept { munmap(data, bytes); }

}  // namespace tvk
