// How many cores this process may keep busy, for the number of threads
// that share CPU-bound work (the passes over the log): a process held to
// two cores by an affinity mask or a container's CPU quota gets two
// workers, not one per core of the machine. The system's calls are made
// only in cpu_limits_<platform>.cc. Callable from any thread.
#pragma once

#include <cstddef>

namespace tvk {

// The least of the cores the system has, those the calling thread's
// affinity mask allows, and what the CPU quotas of the process's cgroups
// give (a quota of 1.5 cores a period counts as 2), up the cgroup tree.
// At least 1.
std::size_t UsableCores();

}  // namespace tvk
