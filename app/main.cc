// trunnelvaskorp: replaces the client addresses of a Common Log Format access
// log by their reverse DNS names.
#include <csignal>
#include <cstdlib>

#include "app/driver.h"
#include "resolve/dispatcher.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is a write error to report, not a
  // reason to die silently.
  std::signal(SIGPIPE, SIG_IGN);
  const int status =
      tvk::RunProgram(tvk::ProgramArguments(argc, argv),
                      [](tvk::TAddressTable& table) { tvk::DispatchLookups(table); });
  std::exit(status);
}
