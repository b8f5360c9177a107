// The command line: trunnelvaskorp [options] <input log> [<output log>].
// Options are long options before the input path; "--" ends them. One
// table in options.cc gives every option's name, value, bounds and usage
// line; the defaults are the resolution phase's own constants. Parsing only
// decides; the driver acts on the result. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/client_field.h"
#include "resolve/dns_schedule.h"
#include "resolve/lookup_cache.h"
#include "resolve/lookup_share.h"

namespace tvk {

// The longest a followed line waits for its lookup by default.
constexpr int DefaultMaxDelayMs = 1000;

// What the options ask for; the defaults are the fixed schedule.
struct TRunOptions {
  int lookups = DefaultLookups;                               // --lookups N
  int drainSeconds = static_cast<int>(DefaultDrain.count());  // --drain SECONDS
  std::string cachePath;                                      // --cache FILE; empty: none
  int cacheDays = DefaultCacheDays;                           // --cache-days D
  bool verify = false;                                        // --verify
  std::string refusedPath;                // --refused FILE: the names --verify refused; empty: none
  bool stats = false;                     // --stats
  int field = MinField;                   // --field N
  bool forwarded = false;                 // --forwarded
  bool keepAddress = false;               // --keep-address
  bool lf = false;                        // --lf
  bool skipPrivate = false;               // --skip-private
  int maxQps = 0;                         // --max-qps N: lookups started in any second; 0: no bound
  TSchedule schedule = TSchedule::Fixed;  // --fast: Pool; --dns (or --dns-server): Dns
  // --dns-server: each "ADDRESS:PORT", an IPv6 one "[ADDRESS]:PORT".
  std::vector<std::string> dnsServers;
  int timeoutMs = 0;   // --timeout SECONDS, in milliseconds; 0: the configuration's
  int retries = -1;    // --retries N; -1: the configuration's
  bool quiet = false;  // --quiet: no progress shown
  // --progress bar: the progress as one line redrawn in place, where the
  // messages go to a terminal (the lines elsewhere).
  bool progressBar = false;
  // The steps of a fleet's run (see app/address_list.h): the log's distinct
  // addresses, a list of addresses resolved into the cache, and a log
  // named from the cache alone.
  bool addressesOnly = false;  // --addresses-only
  bool addressList = false;    // --address-list
  bool offline = false;        // --offline
  // --follow: a live log, each line written within maxDelayMs of its read.
  bool follow = false;
  bool fromStart = false;              // --from-start: a followed file from its start
  int maxDelayMs = DefaultMaxDelayMs;  // --max-delay SECONDS, in milliseconds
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

// The options written out as arguments that read back as the same options,
// in the order of the option table; an option at its default is left out.
std::vector<std::string> PlainArguments(const TRunOptions& options);

// The usage text's lines for the options, one line each.
std::vector<std::string> OptionUsageLines();

}  // namespace tvk
