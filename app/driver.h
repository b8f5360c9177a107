// The program's control flow on the main thread: the start-up decision
// (usage, invalid name, or a run) and the phases of one run, with the one
// place that catches a failed run and chooses the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "log/address_table.h"
#include "log/log_lines.h"

namespace tvk {

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsageError = 2;  // the command line could not be read

// The resolution phase of a run, with what the options ask of it; the
// program passes the lookup dispatcher, tests pass their own.
using TResolutionPhase = std::function<void(TAddressTable&, const TRunOptions&)>;

// The program's arguments without its name; an empty argument ends the list.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Writes the banner and usage text to standard output.
void PrintUsage();

// Writes the lines, each ended by CR LF, to standard output.
void PrintLogLines(const TLogLines& lines);

// Decides what to do with the arguments, does it, flushes the console and
// returns the exit status.
int RunProgram(const std::vector<std::string>& args, const TResolutionPhase& resolve);

}  // namespace tvk
