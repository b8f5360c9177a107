// The part of the test helpers that Windows has: thread priorities.
#include <windows.h>

#include "tests/test_support.h"

namespace tvk::test {

int OwnThreadPriority() { return GetThreadPriority(GetCurrentThread()); }

// Windows has one fixed step below normal, whatever the caller's.
int PriorityOneStepBelow(int) { return THREAD_PRIORITY_BELOW_NORMAL; }

}  // namespace tvk::test
