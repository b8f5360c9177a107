// The system resolver's configuration, in one place for every resolver:
// where its servers are configured, the time-out and tries it takes where
// the user gave none (resolv.conf's defaults and bounds), and how a run
// tells it the user's. The platform halves read and set it. Main thread,
// before any lookup.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tvk {

// Where the system resolver's servers are configured, for messages.
std::string SystemResolverConfiguration();

// The time-out and the tries a query gets where the user gave none: what
// the system resolver would take. Nothing where the DNS client reads its
// own settings (c-ares reads Windows' from the system).
struct TResolverDefaults {
  std::chrono::milliseconds timeout;
  int tries;
};
std::optional<TResolverDefaults> ResolverDefaults();

// Whether the system resolver can be told a query's time-out and tries.
bool SystemResolverTakesLimits();
// Tells the system resolver, for this process, how long a query's try
// waits and how many tries after the first it gets, within what it takes
// (POSIX: RES_OPTIONS after any the user set, the time-out rounded up to
// whole seconds and at most 30, at most 5 tries). Before the first lookup,
// while no other thread runs.
void LimitSystemResolver(std::optional<std::chrono::milliseconds> timeout,
                         std::optional<int> retries);

}  // namespace tvk
