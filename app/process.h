// Setting the process up before anything else runs, behind standard types;
// the system's calls are made only in process_<platform>.cc. Main thread,
// once, at start.
#pragma once

namespace tvk {

// A closed pipe on standard output becomes a write error to report, not a
// reason to end silently.
void PrepareProcess();

}  // namespace tvk
