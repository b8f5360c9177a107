#include "app/driver.h"

#include <array>
#include <exception>
#include <new>
#include <set>
#include <string_view>

#include "app/console.h"
#include "base/file_system.h"
#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/output_file.h"

namespace tvk {
namespace {

constexpr std::array<std::string_view, 10> UsageLines = {
    "",
    "    +--------------------------------+",
    "    |   Trunnelvaskorp version 1.0   |",
    "    | https://trunnelvaskorp.example |",
    "    +--------------------------------+",
    "",
    "IP -> DNS in a CLF Web server log file",
    "",
    "Usage: trunnelvaskorp <input log> <output log>",
    "",
};

// Remembers what was reported, so that a broken standard output is reported
// once however many writes found it broken (the run's own write, then the
// final flush).
class TFailureReport {
 public:
  // Prints the message as a console line; where that line cannot be written,
  // on standard error instead.
  void Report(const std::string& message) {
    if (!FirstTime(message)) return;
    try {
      WriteConsoleLine(message);
    } catch (const TRunError&) {
      WriteOnStandardError(message);
    }
  }

  void ReportOnStandardError(const std::string& message) {
    if (FirstTime(message)) WriteOnStandardError(message);
  }

 private:
  bool FirstTime(const std::string& message) { return reported_.insert(message).second; }

  static void WriteOnStandardError(const std::string& message) {
    try {
      WriteConsoleLine(TConsoleStream::Error, message);
    } catch (const TRunError&) {
      // Nowhere left to say it; the exit status still tells.
    }
  }

  std::set<std::string> reported_;
};

std::string InputName(std::string name) {
  if (!name.empty() && name.front() == '<') name.erase(0, 1);
  if (!name.empty() && name.back() == '>') name.pop_back();
  return name;
}

// The phases of one run. The table is declared after the lines, so it is
// released first, on every path out.
void RunPhases(const std::string& inputName, const TCommandLine& line,
               const TResolutionPhase& resolve) {
  TLogLines lines = LoadLogLines(inputName);
  // An output that cannot be created fails now, before any lookup.
  if (line.paths.size() >= 2) CheckOutputPath(line.paths[1]);
  TAddressTable table = BuildAddressTable(lines);
  resolve(table, line.options);
  RewriteLines(lines, table);
  if (line.paths.size() >= 2) {
    SaveLogLines(lines, line.paths[1]);
  } else {
    PrintLogLines(lines);
  }
}

int RunOnce(const std::string& inputName, const TCommandLine& line,
            const TResolutionPhase& resolve, TFailureReport& report) {
  try {
    RunPhases(inputName, line, resolve);
    return ExitSuccess;
  } catch (const TRunError& failure) {
    report.Report(failure.what());
  } catch (const std::bad_alloc&) {
    report.Report("Out of memory");
  } catch (const std::exception& failure) {
    // Not one of ours (a library's limit, say); still a failed run to report.
    report.Report(failure.what());
  }
  return ExitFailure;
}

int ReportUsageError(const std::string& error) {
  WriteConsoleLine(TConsoleStream::Error, "trunnelvaskorp: " + error);
  WriteConsoleLine(TConsoleStream::Error, "Try 'trunnelvaskorp --help' for more information.");
  return ExitUsageError;
}

int Run(const TCommandLine& line, const TResolutionPhase& resolve, TFailureReport& report) {
  const std::string inputName = InputName(line.paths[0]);
  if (inputName.find('?') != std::string::npos) {
    PrintUsage();
    return ExitSuccess;
  }
  // With one path standard output carries the log and nothing else.
  if (line.paths.size() == 1) SetMessageStream(TConsoleStream::Error);
  if (!NamesExistingFile(inputName)) {
    WriteConsoleLine("Invalid file name for input log");
    WriteConsoleLine("");
    return ExitFailure;
  }
  return RunOnce(inputName, line, resolve, report);
}

int Decide(const std::vector<std::string>& args, const TResolutionPhase& resolve,
           TFailureReport& report) {
  const TCommandLine line = ParseCommandLine(args);
  switch (line.action) {
    case TCommandLine::TAction::Usage:
      PrintUsage();
      return ExitSuccess;
    case TCommandLine::TAction::Version:
      WriteConsoleLine(TConsoleStream::Output, "trunnelvaskorp 1.0");
      return ExitSuccess;
    case TCommandLine::TAction::Error:
      return ReportUsageError(line.error);
    case TCommandLine::TAction::Run:
      break;
  }
  return Run(line, resolve, report);
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i][0] != '\0'; ++i) args.emplace_back(argv[i]);
  return args;
}

void PrintLogLines(const TLogLines& lines) {
  lines.WriteText([](std::string_view bytes) { WriteConsoleBytes(TConsoleStream::Output, bytes); });
}

void PrintUsage() {
  for (const std::string_view line : UsageLines) WriteConsoleLine(TConsoleStream::Output, line);
  for (const std::string& line : OptionUsageLines()) WriteConsoleLine(TConsoleStream::Output, line);
}

int RunProgram(const std::vector<std::string>& args, const TResolutionPhase& resolve) {
  TFailureReport report;
  int status = ExitFailure;
  try {
    status = Decide(args, resolve, report);
  } catch (const TRunError& consoleFailure) {
    report.ReportOnStandardError(consoleFailure.what());
  }
  try {
    FlushConsole();
  } catch (const TRunError& consoleFailure) {
    report.ReportOnStandardError(consoleFailure.what());
    status = ExitFailure;
  }
  return status;
}

}  // namespace tvk
