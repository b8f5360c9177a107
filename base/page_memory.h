// Whole pages of memory straight from the system, for buffers that hold a
// large log. Fresh pages read as zero and cost memory only once touched.
// The system's calls are made only in page_memory_<platform>.cc. Callable
// from any thread.
#pragma once

#include <cstddef>

namespace tvk {

// bytes rounded up to whole pages.
std::size_t RoundToPages(std::size_t bytes);

// At least bytes of zeroed memory (bytes a multiple of the page size), or
// null when the system has none to give.
char* MapPages(std::size_t bytes);

// The pages at data (oldBytes long) grown to newBytes, content kept; the
// memory may move. Null when it cannot grow, the old pages then untouched.
char* GrowPages(char* data, std::size_t oldBytes, std::size_t newBytes);

void UnmapPages(char* data, std::size_t bytes) noexcept;

// About how many more bytes this process can have and use: the least of the
// memory the system has available and what the process's limits on its
// address space and data leave. SIZE_MAX when nothing says.
std::size_t AvailableMemory();

}  // namespace tvk
