#include "app/driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string_view>

#include "app/address_list.h"
#include "app/console.h"
#include "app/progress_bar.h"
#include "base/file_system.h"
#include "base/output_file.h"
#include "base/run_error.h"
#include "log/address_table.h"
#include "log/client_field.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "log/log_source.h"
#include "resolve/resolver.h"
#include "resolve/resolver_config.h"

namespace tvk {
namespace {

// How much of the log's start the field hint looks at.
constexpr std::size_t SampleBytes = std::size_t{256} << 10;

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

// What follows the fixed lines: the whole command line, its options, and
// what a newcomer would otherwise have to find in the manual.
constexpr std::array<std::string_view, 2> SynopsisLines = {
    "trunnelvaskorp [options] <input log> [<output log>]",
    "",
};
constexpr std::array<std::string_view, 5> NoteLines = {
    "",
    "- as the input is standard input; no output log, or -, is standard output.",
    "A gzip, xz, bzip2 or zstd input is decompressed; an output log named *.gz,",
    "*.xz, *.bz2 or *.zst is compressed so.",
    "Exit status: 0 log written (or text shown), 1 run failed, 2 bad command line.",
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

// Whether the log goes to a file; without an output path, or with "-", it
// goes to standard output.
bool WritesAFile(const TCommandLine& line) {
  return line.paths.size() >= 2 && line.paths[1] != StandardOutputName;
}

// Every lookup timed out or failed, no server responded even with a failure,
// and the cache answered nothing: the likeliest cause is no reachable DNS
// server, which the user should hear. A run with a warm cache, or whose
// server said SERVFAIL, has one, and a nightly run must not cry wolf.
bool NoLookupWasAnswered(const TRunStats& stats) {
  const TResolutionCounts& lookups = stats.lookups;
  return lookups.lookedUp > 0 && lookups.fromCache == 0 && !lookups.heardFromAServer &&
         lookups.withoutAnswer + lookups.stillRunning == lookups.lookedUp;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How a run shows its progress: as the lookups' lines (and, on a terminal,
// each pass over a large log on a line updated in place), not at all
// (--quiet), or as the bar (--progress bar, where the messages go to a
// terminal; elsewhere the lines). The bar is cleared when the log is
// written, and whichever way the run ends.
class TRunProgress {
 public:
  enum class TStyle { Lines, Quiet, Bar };

  explicit TRunProgress(const TRunOptions& options)
      : style_(options.quiet                                      ? TStyle::Quiet
               : options.progressBar && MessageStreamIsTerminal() ? TStyle::Bar
                                                                  : TStyle::Lines),
        bar_([](std::string_view text) { WriteConsoleStatus(text); },
             [] { ClearConsoleStatus(); }) {}
  ~TRunProgress() { bar_.Clear(); }
  TRunProgress(const TRunProgress&) = delete;
  TRunProgress& operator=(const TRunProgress&) = delete;

  TStyle Style() const { return style_; }
  TProgressBar& Bar() { return bar_; }

  // For the resolution phase: empty for the lines, else the bar or nothing.
  TProgressPrinter ForLookups(std::uint64_t linesRead) {
    switch (style_) {
      case TStyle::Lines:
        return {};
      case TStyle::Quiet:
        return [](const TLookupProgress&) {};
      case TStyle::Bar:
        bar_.LinesRead(linesRead);
        return [this](const TLookupProgress& progress) { bar_.LookingUp(progress); };
    }
    return {};
  }

  // Takes the bar away for the rest of the run.
  void Finish() {
    bar_.Clear();
    finished_ = true;
  }
  bool Finished() const { return finished_; }

 private:
  const TStyle style_;
  TProgressBar bar_;
  bool finished_ = false;
};

// Shows one pass over the log: on the bar, or for a large log on a terminal
// on one line that updates in place, at most ten times a second, and is
// cleared at the end; nothing with --quiet.
class TPassProgress {
 public:
  TPassProgress(TLogLines& lines, std::string_view pass, TRunProgress& run, bool writing)
      : lines_(lines), pass_(pass) {
    const std::optional<std::uint64_t> size = lines.Source().Size();
    if (run.Style() == TRunProgress::TStyle::Bar) {
      if (run.Finished()) return;
      TProgressBar& bar = run.Bar();
      bar_ = &bar;
      lines.Options().progress = [&bar, size, writing](std::uint64_t done) {
        writing ? bar.Writing(done, size) : bar.Reading(done, size);
      };
      writing ? bar.Writing(0, size) : bar.Reading(0, size);
      return;
    }
    if (run.Style() == TRunProgress::TStyle::Quiet) return;
    if (!MessageStreamIsTerminal() || !size || *size < ShownFromBytes) return;
    size_ = *size;
    started_ = std::chrono::steady_clock::now();
    lines.Options().progress = [this](std::uint64_t done) { Show(done); };
  }
  ~TPassProgress() {
    lines_.Options().progress = nullptr;
    if (bar_) bar_->Catch();
    if (shown_) ClearConsoleStatus();
  }
  TPassProgress(const TPassProgress&) = delete;
  TPassProgress& operator=(const TPassProgress&) = delete;

 private:
  static constexpr std::uint64_t ShownFromBytes = std::uint64_t{64} << 20;

  void Show(std::uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - lastShown_ < std::chrono::milliseconds(100)) return;
    lastShown_ = now;
    shown_ = true;
    const double seconds = std::max(1e-3, std::chrono::duration<double>(now - started_).count());
    char text[96];
    std::snprintf(text, sizeof(text), "%s: %3.0f%%, %.0f MB/s", std::string(pass_).c_str(),
                  100.0 * static_cast<double>(std::min(done, size_)) / static_cast<double>(size_),
                  static_cast<double>(done) / 1e6 / seconds);
    WriteConsoleStatus(text);
  }

  TLogLines& lines_;
  const std::string_view pass_;
  TProgressBar* bar_ = nullptr;  // the bar the pass is shown on, if it is
  std::uint64_t size_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastShown_;
  bool shown_ = false;
};

TFieldRule FieldRuleOf(const TRunOptions& options) {
  TFieldRule rule;
  rule.field = options.field;
  rule.forwarded = options.forwarded;
  rule.isAddress = [](std::string_view text) { return ConvertAddress(text).has_value(); };
  return rule;
}

// The log's first lines, to tell where its clients are when none was found.
std::string SampleOf(const TLogLines& lines) {
  std::string sample(SampleBytes, '\0');
  sample.resize(lines.Source().ReadAt(sample.data(), sample.size(), 0));
  return sample;
}

TAddressTable ReadTable(TLogLines& lines, TRunProgress& run) {
  const TPassProgress progress(lines, "reading the log", run, false);
  return BuildAddressTable(lines);
}

// How the log's lines are written; the console's own lines keep CR LF.
TRewriteOptions RewriteOptionsOf(const TRunOptions& options) {
  TRewriteOptions rewrite;
  if (options.lf) rewrite.lineBreak = "\n";
  rewrite.keepAddress = options.keepAddress;
  return rewrite;
}

void WriteLog(TLogLines& lines, const TAddressTable& table, const TCommandLine& line,
              TRunProgress& run) {
  // A log written to the terminal itself would run through the bar.
  if (!WritesAFile(line) && IsTerminal(TConsoleStream::Output)) run.Finish();
  const TPassProgress progress(lines, "writing the log", run, true);
  const TRewriteOptions rewrite = RewriteOptionsOf(line.options);
  if (WritesAFile(line)) {
    SaveLogLines(lines, table, line.paths[1], rewrite);
  } else {
    PrintLogLines(lines, table, rewrite);
  }
}

// The likeliest cause of a run whose lookups all went unanswered, said at
// its end.
void WarnIfNoLookupWasAnswered(const TRunStats& stats, const TCommandLine& line) {
  if (NoLookupWasAnswered(stats)) {
    const std::string where = line.options.dnsServers.empty()
                                  ? "named in " + SystemResolverConfiguration()
                                  : "of --dns-server running";
    WriteConsoleLine("No lookup got an answer (" + std::to_string(stats.lookups.lookedUp) +
                     " timed out or failed): is a DNS server " + where + " and reachable?");
  }
}

// A list written to the output: a file put in place complete, or standard
// output.
void WriteList(const std::string& text, const TCommandLine& line) {
  if (WritesAFile(line)) {
    TOutputFile file(line.paths[1]);
    file.Write(text);
    file.Commit();
  } else {
    WriteConsoleBytes(TConsoleStream::Output, text);
  }
}

// The addresses whose names --verify refused, one "ADDRESS NAME" line
// each, written as the output is: complete under its name or not at all.
// Its lines end as the log's do.
void WriteRefused(const TCommandLine& line, const TResolutionCounts& lookups) {
  if (line.options.refusedPath.empty()) return;
  const std::string_view lineBreak = line.options.lf ? "\n" : "\r\n";
  std::string text;
  for (const auto& [address, name] : lookups.refused) {
    text.append(address).append(" ").append(name).append(lineBreak);
  }
  TOutputFile file(line.options.refusedPath);
  file.Write(text);
  file.Commit();
}

// The map step: the log read once, its distinct addresses written.
void ListAddresses(const std::string& inputName, const TCommandLine& line, TRunProgress& progress,
                   TRunStats& stats) {
  TLogLines lines = LoadLogLines(inputName);
  lines.SetFieldRule(FieldRuleOf(line.options));
  if (WritesAFile(line)) CheckOutputPath(line.paths[1]);
  const TAddressTable table = ReadTable(lines, progress);
  stats.linesRead = lines.Count();
  stats.distinctFields = static_cast<std::size_t>(table.RowCount());
  const std::vector<std::string> addresses = DistinctAddresses(table);
  stats.lookups.addresses = addresses.size();
  lines.CloseSource();
  progress.Finish();
  WriteList(AddressListText(addresses), line);
  stats.linesWritten = addresses.size();
}

// The resolve step: the lists' distinct addresses looked up into the
// cache; their names written only when an output is named.
void ResolveAddressList(const std::string& inputName, const TCommandLine& line,
                        const TRunHooks& hooks, TRunProgress& progress, TRunStats& stats) {
  const bool writes = line.paths.size() >= 2;
  if (WritesAFile(line)) CheckOutputPath(line.paths[1]);
  std::vector<std::string> addresses;
  {
    TLogLines lines = LoadLogLines(inputName);
    addresses = ReadAddressList(lines.Source(), inputName);
  }
  TAddressTable table = TableOfAddresses(addresses);
  stats.distinctFields = addresses.size();
  if (!line.options.refusedPath.empty()) CheckOutputPath(line.options.refusedPath);
  stats.lookups = hooks.resolve(table, line.options, progress.ForLookups(addresses.size()));
  progress.Finish();
  if (writes) WriteList(NamedListText(table), line);
  stats.linesWritten = writes ? addresses.size() : 0;
  WriteRefused(line, stats.lookups);
  if (hooks.afterWrite) hooks.afterWrite();
}

// The steps that write a list rather than a log.
void RunListStep(const std::string& inputName, const TCommandLine& line, const TRunHooks& hooks) {
  TRunStats stats;
  stats.skipPrivate = line.options.skipPrivate;
  TRunProgress progress(line.options);
  const auto started = std::chrono::steady_clock::now();
  if (line.options.addressesOnly) {
    ListAddresses(inputName, line, progress, stats);
  } else {
    ResolveAddressList(inputName, line, hooks, progress, stats);
  }
  stats.secondsResolving = SecondsSince(started);
  WarnIfNoLookupWasAnswered(stats, line);
  if (line.options.stats) {
    for (const std::string& statsLine : StatsLines(stats)) WriteConsoleLine(statsLine);
  }
}

// The phases of one run: the log is opened, read once to build the table,
// and read again as it is written.
void RunPhases(const std::string& inputName, const TCommandLine& line, const TRunHooks& hooks) {
  TRunStats stats;
  stats.skipPrivate = line.options.skipPrivate;
  TRunProgress progress(line.options);
  auto started = std::chrono::steady_clock::now();
  TLogLines lines = LoadLogLines(inputName);
  lines.SetFieldRule(FieldRuleOf(line.options));
  // An output that cannot be created fails now, before any lookup.
  if (WritesAFile(line)) CheckOutputPath(line.paths[1]);
  if (!line.options.refusedPath.empty()) CheckOutputPath(line.options.refusedPath);
  TAddressTable table = ReadTable(lines, progress);
  stats.linesRead = lines.Count();
  stats.distinctFields = static_cast<std::size_t>(table.RowCount());
  stats.secondsReading = SecondsSince(started);

  started = std::chrono::steady_clock::now();
  stats.lookups = hooks.resolve(table, line.options, progress.ForLookups(stats.linesRead));
  stats.secondsResolving = SecondsSince(started);

  // Read before the log is written: the input is let go of before the
  // output takes a name, which may be its own.
  std::optional<std::string> hint;
  if (stats.lookups.addresses == 0 && stats.linesRead > 0) {
    hint = FieldHint(SampleOf(lines), lines.FieldRule());
  }

  started = std::chrono::steady_clock::now();
  WriteLog(lines, table, line, progress);
  progress.Finish();
  stats.linesWritten = lines.Count();
  WriteRefused(line, stats.lookups);
  if (hooks.afterWrite) hooks.afterWrite();
  stats.secondsWriting = SecondsSince(started);

  WarnIfNoLookupWasAnswered(stats, line);

  if (hint) WriteConsoleLine(*hint);

  if (line.options.stats) {
    for (const std::string& statsLine : StatsLines(stats)) WriteConsoleLine(statsLine);
  }
}

int RunOnce(const std::string& inputName, const TCommandLine& line, const TRunHooks& hooks,
            TFailureReport& report) {
  try {
    if (line.options.addressesOnly || line.options.addressList) {
      RunListStep(inputName, line, hooks);
    } else if (line.options.follow) {
      hooks.follow(inputName, line);
    } else {
      RunPhases(inputName, line, hooks);
    }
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

// Text that is only shown: a reader that stops early (--help | head -n 1)
// has what it wanted, so its closed pipe ends the program quietly.
int ShowText(void (*show)()) {
  try {
    show();
  } catch (const TRunError&) {
    if (!ForgiveClosedOutputPipe()) throw;
  }
  return ExitSuccess;
}

void PrintVersion() { WriteConsoleLine(TConsoleStream::Output, "trunnelvaskorp 1.0"); }

int ReportUsageError(const std::string& error) {
  WriteConsoleLine(TConsoleStream::Error, "trunnelvaskorp: " + error);
  WriteConsoleLine(TConsoleStream::Error, "Try 'trunnelvaskorp --help' for more information.");
  return ExitUsageError;
}

// A cache file that is the input or the output would be destroyed by the run.
std::string CacheClash(const TCommandLine& line, const std::string& inputName) {
  const std::string& cache = line.options.cachePath;
  if (cache.empty()) return {};
  if (cache == StandardInputName)
    return "option --cache needs a file, not standard input or output (-)";
  // A cache written over the file standard output is (or read from the
  // pipe it writes) would take the log's place or wait for itself.
  if (IsStandardStream(cache, 0)) return "option --cache names the file standard input reads";
  if (IsStandardStream(cache, 1)) return "option --cache names the file standard output writes";
  if (NameSameFile(cache, inputName)) return "option --cache names the input log";
  if (WritesAFile(line) && NameSameFile(cache, line.paths[1])) {
    return "option --cache names the output log";
  }
  return {};
}

// A list of refused names written over the input, the output or the cache
// would destroy it; over standard output it would mix with the log.
std::string RefusedClash(const TCommandLine& line, const std::string& inputName) {
  const std::string& refused = line.options.refusedPath;
  if (refused.empty()) return {};
  if (refused == StandardInputName) {
    return "option --refused needs a file, not standard input or output (-)";
  }
  if (IsStandardStream(refused, 0)) return "option --refused names the file standard input reads";
  if (IsStandardStream(refused, 1)) return "option --refused names the file standard output writes";
  if (NameSameFile(refused, inputName) || refused == inputName) {
    return "option --refused names the input log";
  }
  if (WritesAFile(line) && (NameSameFile(refused, line.paths[1]) || refused == line.paths[1])) {
    return "option --refused names the output log";
  }
  const std::string& cache = line.options.cachePath;
  if (!cache.empty() && (NameSameFile(refused, cache) || refused == cache)) {
    return "option --refused names the cache";
  }
  return {};
}

// Which file was looked for and what the system said of it, on the line
// before the fixed one: "Cannot open file "/full/path". No such file or
// directory".
std::string NoInputLogLine(const std::string& inputName) {
  std::error_code why = WhyNoExistingFile(inputName);
  if (!why) why = std::make_error_code(std::errc::no_such_file_or_directory);  // gone meanwhile
  return "Cannot open file \"" + FullPath(inputName) + "\". " + SystemErrorText(why);
}

int Run(const TCommandLine& line, const TRunHooks& hooks, TFailureReport& report) {
  const std::string inputName = InputName(line.paths[0]);
  if (inputName.find('?') != std::string::npos) return ShowText(PrintUsage);
  if (const std::string clash = CacheClash(line, inputName); !clash.empty()) {
    return ReportUsageError(clash);
  }
  if (const std::string clash = RefusedClash(line, inputName); !clash.empty()) {
    return ReportUsageError(clash);
  }
  // Appending to the log it follows, a run would read its own lines forever.
  if (line.options.follow && WritesAFile(line) && inputName != StandardInputName &&
      NameSameFile(inputName, line.paths[1])) {
    return ReportUsageError("option --follow cannot write the log it follows");
  }
  // When standard output carries the log it carries nothing else.
  if (!WritesAFile(line)) SetMessageStream(TConsoleStream::Error);
  if (inputName != StandardInputName && !NamesExistingFile(inputName)) {
    WriteConsoleLine(NoInputLogLine(inputName));
    WriteConsoleLine("Invalid file name for input log");
    WriteConsoleLine("");
    return ExitFailure;
  }
  return RunOnce(inputName, line, hooks, report);
}

int Decide(const std::vector<std::string>& args, const TRunHooks& hooks, TFailureReport& report) {
  const TCommandLine line = ParseCommandLine(args);
  switch (line.action) {
    case TCommandLine::TAction::Usage:
      return ShowText(PrintUsage);
    case TCommandLine::TAction::Version:
      return ShowText(PrintVersion);
    case TCommandLine::TAction::Error:
      return ReportUsageError(line.error);
    case TCommandLine::TAction::Run:
      break;
  }
  return Run(line, hooks, report);
}

}  // namespace

void PrintLogLines(TLogLines& lines, const TAddressTable& table, const TRewriteOptions& options) {
  RewriteLines(
      lines, table,
      [](std::string_view bytes) { WriteConsoleBytes(TConsoleStream::Output, bytes); }, options);
}

void PrintUsage() {
  for (const std::string_view line : UsageLines) WriteConsoleLine(TConsoleStream::Output, line);
  for (const std::string_view line : SynopsisLines) WriteConsoleLine(TConsoleStream::Output, line);
  for (const std::string& line : OptionUsageLines()) WriteConsoleLine(TConsoleStream::Output, line);
  for (const std::string_view line : NoteLines) WriteConsoleLine(TConsoleStream::Output, line);
}

std::vector<std::string> StatsLines(const TRunStats& stats) {
  const auto count = [](std::string label, std::size_t value) {
    return label.append(": ").append(std::to_string(value));
  };
  const auto seconds = [](std::string label, double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return label.append(": ").append(text);
  };
  std::vector<std::string> lines = {
      count("lines read", stats.linesRead),
      count("lines written", stats.linesWritten),
      count("distinct first fields", stats.distinctFields),
      count("addresses", stats.lookups.addresses),
      count("answered from the cache", stats.lookups.fromCache),
      count("looked up", stats.lookups.lookedUp),
      count("named", stats.lookups.named),
      count("without a name", stats.lookups.withoutName),
      count("without an answer", stats.lookups.withoutAnswer),
      count("still running at the end", stats.lookups.stillRunning),
      count("rejected by --verify", stats.lookups.rejected),
      count("names in the output", stats.lookups.namesInOutput),
      seconds("seconds reading", stats.secondsReading),
      seconds("seconds resolving", stats.secondsResolving),
      seconds("seconds writing", stats.secondsWriting),
  };
  // Lines of what the options asked for, after the ones every run prints.
  const TResolutionCounts& lookups = stats.lookups;
  if (stats.skipPrivate)
    lines.push_back(count("private addresses skipped", lookups.skippedPrivate));
  if (lookups.dns) {
    lines.push_back(count("DNS queries sent", lookups.dns->queriesSent));
    lines.push_back(count("DNS answers", lookups.dns->answers));
    lines.push_back(count("DNS time-outs and failures", lookups.dns->unanswered));
    lines.push_back(count("highest DNS queries started in a second", lookups.dns->highestRate));
  }
  if (lookups.highestRate) {
    lines.push_back(count("highest lookups started in a second", *lookups.highestRate));
  }
  return lines;
}

int RunProgram(const std::vector<std::string>& args, const TRunHooks& hooks) {
  TFailureReport report;
  int status = ExitFailure;
  try {
    status = Decide(args, hooks, report);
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
