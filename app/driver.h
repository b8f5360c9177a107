// The program's control flow on the main thread: the start-up decision
// (usage, invalid name, or a run) and the phases of one run, with the one
// place that catches a failed run and chooses the exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "log/address_table.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "resolve/resolution.h"

namespace tvk {

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsageError = 2;  // the command line could not be read

// The output path that means standard output.
constexpr std::string_view StandardOutputName = "-";

// What a run did, for --stats. The driver counts the lines, the table and
// the time; the resolution phase counts its lookups.
struct TRunStats {
  std::size_t linesRead = 0;
  std::size_t linesWritten = 0;
  std::size_t distinctFields = 0;
  TResolutionCounts lookups;
  double secondsReading = 0;
  double secondsResolving = 0;
  double secondsWriting = 0;
  bool skipPrivate = false;  // --skip-private: its count is printed
};

// The labelled lines --stats prints.
std::vector<std::string> StatsLines(const TRunStats& stats);

// The resolution phase of a run, with what the options ask of it and how
// its progress is shown (empty: as the schedules' lines), and what it
// counted; the program passes the real phase, tests pass their own.
using TResolveHook =
    std::function<TResolutionCounts(TAddressTable&, const TRunOptions&, const TProgressPrinter&)>;

// What the program wires into a run.
struct TRunHooks {
  TResolveHook resolve;
  // Once the log is written (the lookup cache is saved here); may be empty.
  std::function<void()> afterWrite;
  // The follow mode (--follow) on the input name and the command line.
  std::function<void(const std::string&, const TCommandLine&)> follow;
};

// Writes the banner and usage text to standard output.
void PrintUsage();

// Writes the lines rewritten from the table (see RewriteLines) to standard
// output.
void PrintLogLines(TLogLines& lines, const TAddressTable& table,
                   const TRewriteOptions& options = {});

// Decides what to do with the arguments, does it, flushes the console and
// returns the exit status.
int RunProgram(const std::vector<std::string>& args, const TRunHooks& hooks);

}  // namespace tvk
