// Setting the process up before anything else runs, behind standard types;
// the system's calls are made only in process_<platform>.cc. Main thread,
// once, at start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tvk {

// Makes the process safe to run wherever it was started. A standard stream
// that was closed gets a stand-in, so that no file or socket the run opens
// can take its place (and receive the log or progress lines); writing to it
// still fails, and is reported as the write error it is. A closed pipe on
// standard output becomes a write error to report, not a reason to end
// silently. The soft limit on open files is raised to the hard one, as
// servers do, so a run may hold as many lookups as it may. False when the
// stand-ins cannot be made; the run must not go on.
bool PrepareProcess();

// How many lookups may run at once within the limit on open files (a
// lookup holds a socket and may read the hosts file meanwhile), leaving a
// reserve for the run's own files; nothing where the system sets no such
// limit. PrepareProcess has raised the limit as far as the system allows.
std::optional<std::size_t> LookupsWithinOpenFileLimit();

// The program's arguments without its name, as the platform splits its
// command line, in UTF-8; an empty argument ends the list.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace tvk
