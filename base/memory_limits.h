// How much more memory this process may have, for the budgets that keep a
// run within it (a pipe's bytes held for the second pass). The system's
// calls are made only in memory_limits_<platform>.cc. Callable from any
// thread.
#pragma once

#include <cstddef>

namespace tvk {

// About how many more bytes this process can have and use: the least of the
// memory the system has available, what the process's limits on its
// address space and data leave, and what its memory cgroup leaves (a
// container's limit). SIZE_MAX when nothing says.
std::size_t AvailableMemory();

}  // namespace tvk
