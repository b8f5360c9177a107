// Scheduling priority of the calling thread, behind standard types; the
// system's calls are made only in thread_priority_<platform>.cc.
#pragma once

#include <system_error>

namespace tvk {

// Lowers the calling thread's priority one step below the one it has (on
// Linux the nice value, which belongs to each thread, goes up by one).
std::error_code LowerOwnThreadPriority();

}  // namespace tvk
