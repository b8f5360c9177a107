// The command line: trunnelvaskorp [options] <input log> [<output log>].
// Options are long options before the input path; "--" ends them. Parsing
// only decides; the driver acts on the result. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvk {

constexpr int MinLookups = 1;
constexpr int MaxLookups = 1024;
constexpr int MaxDrainSeconds = 3600;
constexpr int MaxCacheDays = 3650;

// What the options ask for; the defaults are the fixed schedule.
struct TRunOptions {
  int lookups = 30;        // --lookups N: most lookups at once
  bool fast = false;       // --fast: no fixed pauses
  int drainSeconds = 60;   // --drain SECONDS: the wait after the last start
  std::string cachePath;   // --cache FILE: results kept between runs; empty for none
  int cacheDays = 7;       // --cache-days D: how long a cached name counts
  bool verify = false;     // --verify: names only if their forward lookup gives the address
  bool stats = false;      // --stats: a summary once the run is done
};

struct TCommandLine {
  enum class TAction { Usage, Version, Run, Error };
  TAction action = TAction::Usage;
  TRunOptions options;
  // For Run: the input name as given (angle brackets still on it), then the
  // output path if there is one.
  std::vector<std::string> paths;
  // For Error: the line that says what is wrong.
  std::string error;
};

// The arguments without the program's name, ended at the first empty one.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text's lines for the options, one line each.
std::vector<std::string> OptionUsageLines();

}  // namespace tvk
