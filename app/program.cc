#include "app/program.h"

#include "app/console.h"
#include "app/driver.h"
#include "app/process.h"
#include "resolve/dispatcher.h"
#include "resolve/lookup_pool.h"

namespace tvk {
namespace {

void PrintMessageLine(std::string_view line) { WriteConsoleLine(line); }

// The schedule the options ask for, on the system resolver, with progress
// and failure lines on the message stream.
void ResolveWithSystemResolver(TAddressTable& table, const TRunOptions& run) {
  if (run.fast) {
    TPoolOptions options(SystemResolver(), PrintMessageLine);
    options.maxRunning = run.lookups;
    options.drain = std::chrono::seconds(run.drainSeconds);
    DispatchLookupsFast(table, options);
    return;
  }
  TDispatchOptions options(SystemResolver(), PrintMessageLine);
  options.maxRunning = run.lookups;
  options.drainPolls = run.drainSeconds * 1000 / PollPauseMs;
  DispatchLookups(table, options);
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  if (!PrepareProcess()) return ExitFailure;
  return RunProgram(ProgramArguments(argc, argv), ResolveWithSystemResolver);
}

}  // namespace tvk
