// The system resolver's configuration on Windows: the network adapters'
// settings, which c-ares reads by itself.
#include "resolve/resolver_config.h"

namespace tvk {

std::string SystemResolverConfiguration() { return "the network adapters' DNS server settings"; }

std::optional<TResolverDefaults> ResolverDefaults() { return std::nullopt; }

// GetNameInfoW takes no time-out: --dns is the way to bound a query there.
bool SystemResolverTakesLimits() { return false; }

void LimitSystemResolver(std::optional<std::chrono::milliseconds>, std::optional<int>) {}

}  // namespace tvk
