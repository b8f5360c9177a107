#include <windows.h>

#include "base/windows_text.h"
#include "resolve/thread_priority.h"

namespace tvk {

// Windows has a fixed step below normal; it does not depend on the caller's.
std::error_code LowerOwnThreadPriority() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) {
    return LastWindowsError();
  }
  return {};
}

}  // namespace tvk
