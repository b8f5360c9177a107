#include "app/program.h"

#include <chrono>
#include <optional>

#include "app/console.h"
#include "app/driver.h"
#include "app/follow.h"
#include "app/process.h"
#include "base/run_error.h"
#include "resolve/resolution.h"
#include "resolve/resolver_config.h"

namespace tvk {
namespace {

// A progress line that cannot be written does not stop the run: the log is
// the product. The console remembers the failure, and the run reports it
// once at its end with status 1.
void PrintMessageLine(std::string_view line) {
  try {
    WriteConsoleLine(line);
  } catch (const TRunError&) {
  }
}

// More lookups at once than the open-file limit allows would fail one by
// one for want of a socket: the run holds fewer, and says so.
int WithinOpenFileLimit(int lookups) {
  const std::optional<std::size_t> allowed = LookupsWithinOpenFileLimit();
  if (!allowed || static_cast<std::size_t>(lookups) <= *allowed) return lookups;
  PrintMessageLine("--lookups " + std::to_string(lookups) +
                   " is more than the open-file limit allows; " + std::to_string(*allowed) +
                   " at once");
  return static_cast<int>(*allowed);
}

std::optional<std::chrono::milliseconds> TimeoutOf(const TRunOptions& run) {
  if (run.timeoutMs == 0) return std::nullopt;
  return std::chrono::milliseconds(run.timeoutMs);
}

std::optional<int> RetriesOf(const TRunOptions& run) {
  if (run.retries < 0) return std::nullopt;
  return run.retries;
}

TResolutionRequest RequestFor(const TRunOptions& run, const TProgressPrinter& showProgress) {
  TResolutionRequest request;
  request.schedule = run.schedule;
  if (run.schedule == TSchedule::Dns) {
    // One socket a server, whatever the number in flight: the open-file
    // limit does not bound the DNS schedule.
    request.lookups = run.lookups;
    request.dns = TDnsSettings{run.dnsServers, TimeoutOf(run), RetriesOf(run)};
  } else {
    request.lookups = WithinOpenFileLimit(run.lookups);
    LimitSystemResolver(TimeoutOf(run), RetriesOf(run));
  }
  request.drain = std::chrono::seconds(run.drainSeconds);
  request.verify = run.verify;
  request.cachePath = run.cachePath;
  request.cacheDays = run.cacheDays;
  request.announcePacing = !run.quiet && MessageStreamIsTerminal();
  request.showProgress = showProgress;
  request.offline = run.offline;
  request.skipPrivate = run.skipPrivate;
  request.maxQps = run.maxQps;
  return request;
}

}  // namespace

// The system resolver (or the DNS client), the console and the cache's
// write-back after the log.
int ProgramMain(int argc, char** argv) {
  if (!PrepareProcess()) return ExitFailure;
  std::optional<TResolutionPhase> resolution;
  const TRunHooks hooks{
      [&resolution](TAddressTable& table, const TRunOptions& run,
                    const TProgressPrinter& showProgress) {
        resolution.emplace(RequestFor(run, showProgress), SystemResolver(), PrintMessageLine);
        return resolution->Resolve(table);
      },
      [&resolution] {
        if (resolution) resolution->SaveCache();
      },
      [](const std::string& inputName, const TCommandLine& line) {
        const TRunOptions& run = line.options;
        const bool dns = run.schedule == TSchedule::Dns;
        if (!dns) LimitSystemResolver(TimeoutOf(run), RetriesOf(run));
        TRunOptions options = run;
        if (!dns) options.lookups = WithinOpenFileLimit(run.lookups);
        const TFollowHooks follow{SystemResolver(), {}, PrintMessageLine};
        std::optional<std::string> output;
        if (line.paths.size() >= 2 && line.paths[1] != StandardOutputName) output = line.paths[1];
        RunFollow(inputName, output, options, follow);
      },
  };
  return RunProgram(ProgramArguments(argc, argv), hooks);
}

}  // namespace tvk
