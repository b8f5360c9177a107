// The program's wiring: which resolver, which pacing and which console the
// run uses. Called once from main.
#pragma once

namespace tvk {

// Runs the program on its command line and returns the exit status.
int ProgramMain(int argc, char** argv);

}  // namespace tvk
