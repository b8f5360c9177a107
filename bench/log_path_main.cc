// trunnelvaskorp with an empty resolution phase: the whole program, driver
// and log path included, without the lookups and their fixed pacing, so the
// benchmark can hold the log path itself against cat.
#include <csignal>
#include <cstdlib>

#include "app/driver.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::exit(tvk::RunProgram(tvk::ProgramArguments(argc, argv), [](tvk::TAddressTable&) {}));
}
