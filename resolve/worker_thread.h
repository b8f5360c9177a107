// Starting a lookup thread one scheduling step below its creator. Called
// from the main thread; the body runs on the new thread, which nobody joins.
#pragma once

#include <functional>

namespace tvk {

// Starts body on a new detached thread that first lowers its own priority
// one step. Throws TRunError "Thread creation error: <text>" when no thread
// can be had and "Thread Error: <text> (<code>)" when the priority cannot
// be set; the body then never runs.
void StartWorkerThread(std::function<void()> body);

}  // namespace tvk
