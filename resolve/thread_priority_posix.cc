/*
 * Raises the nice value by one through getpriority and setpriority.
 */
#include <sys/resource.h>

#include <cerrno>

#include "resolve/thread_priority.h"

namespace tvk {

std::error_code LowerOwnThreadPriority() {
  // -1 is also a valid nice value, so only errno, cleared first, tells a failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return {errno, std::generic_category()};
  if (setpriority(PRIO_PROCESS, 0, current + 1) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace tvk
