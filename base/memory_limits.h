// How much more memory this process may have, for the budgets that keep a
// run within it (a pipe's bytes held for the second pass). The system's
// calls are made only in memory_limits_<platform>.cc. Callable from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tvk {

// About how many more bytes this process can have and use: the least of the
// memory the system has available, what the process's limits on its
// address space and data leave, and what its memory cgroup leaves (a
// container's limit). SIZE_MAX when nothing says.
std::size_t AvailableMemory();

// A limit set on this process's memory, as opposed to the machine's own:
// the nearest memory cgroup limit up the process's cgroup tree (a
// container's, or one set on a parent), or a limit on its address space or
// data. The one that leaves the least.
struct TMemoryLimit {
  std::size_t limit = 0;  // the limit itself, for messages
  std::size_t left = 0;   // what it leaves now
};
// Nothing when no such limit is set.
std::optional<TMemoryLimit> ProcessMemoryLimit();
// The same, of memory cgroups alone: what also bounds the files written on
// a file system in memory (tmpfs), whose pages are charged to the cgroup.
std::optional<TMemoryLimit> CgroupMemoryLimit();

// A limit as messages show it: "64 MiB" (whole mebibytes, rounded down).
inline std::string MebibytesText(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace tvk
