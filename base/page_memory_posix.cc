// Pages from anonymous mappings. Growth by mremap moves no bytes, so growing
// a buffer never needs twice its memory.
#include <sys/mman.h>
#include <unistd.h>

#include "base/page_memory.h"

namespace tvk {
namespace {

// Large buffers are filled front to back at once; huge pages cut the page
// faults that otherwise dominate reading a big log into fresh memory.
void AdviseHugePages(char* data, std::size_t bytes) {
  if (bytes >= (std::size_t{4} << 20)) madvise(data, bytes, MADV_HUGEPAGE);
}

}  // namespace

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
