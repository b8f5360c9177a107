// The follow mode (--follow): a live log resolved as it grows, every line
// written at most --max-delay after it was read, in input order, nothing
// dropped, its writer never held up. See follow.cc for the threads and the
// main thread's loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "resolve/dns_client.h"
#include "resolve/lookup_share.h"
#include "resolve/resolver.h"

namespace tvk {

struct TFollowHooks {
  std::shared_ptr<TResolverLayer> resolver;  // --fast's
  TDnsClientFactory makeDnsClient;           // --dns's; MakeCaresClient when empty
  TLinePrinter printLine;                    // messages; must not throw
};

// Follows the input ("-": standard input) into the output (none, or "-":
// standard output; a file is appended to) until the input ends or an
// interrupt or termination signal comes, then writes what waits, saves the
// cache and returns. Throws TRunError for a failed run (an input or output
// that cannot be opened or written, a cache that cannot be read).
void RunFollow(const std::string& inputName, const std::optional<std::string>& outputPath,
               const TRunOptions& options, const TFollowHooks& hooks);

}  // namespace tvk
