// The command-line parser: any arguments (NUL-separated in the input) give a
// decision and no exception; an accepted line, written out again in its
// plain form (every option with its value, then "--" and the paths),
// decides the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

std::vector<std::string> Plain(const tvk::TCommandLine& line) {
  const tvk::TRunOptions& o = line.options;
  std::vector<std::string> args = {"--lookups", std::to_string(o.lookups), "--drain",
                                   std::to_string(o.drainSeconds)};
  if (!o.cachePath.empty()) {
    args.insert(args.end(), {"--cache", o.cachePath, "--cache-days", std::to_string(o.cacheDays)});
  }
  if (o.fast) args.push_back("--fast");
  if (o.verify) args.push_back("--verify");
  if (o.stats) args.push_back("--stats");
  args.insert(args.end(), {"--field", std::to_string(o.field)});
  if (o.forwarded) args.push_back("--forwarded");
  if (o.dns) args.push_back("--dns");
  if (!o.dnsServers.empty()) {
    std::string list;
    for (const std::string& server : o.dnsServers) list += (list.empty() ? "" : ",") + server;
    args.insert(args.end(), {"--dns-server", list});
  }
  if (o.timeoutMs != 0) {
    const std::string thousandths = std::to_string(1000 + o.timeoutMs % 1000).substr(1);
    args.insert(args.end(), {"--timeout", std::to_string(o.timeoutMs / 1000) + "." + thousandths});
  }
  if (o.retries >= 0) args.insert(args.end(), {"--retries", std::to_string(o.retries)});
  args.push_back("--");
  args.insert(args.end(), line.paths.begin(), line.paths.end());
  return args;
}

bool Same(const tvk::TCommandLine& a, const tvk::TCommandLine& b) {
  const tvk::TRunOptions& x = a.options;
  const tvk::TRunOptions& y = b.options;
  return a.action == b.action && a.paths == b.paths && x.lookups == y.lookups && x.fast == y.fast &&
         x.drainSeconds == y.drainSeconds && x.cachePath == y.cachePath &&
         x.cacheDays == y.cacheDays && x.verify == y.verify && x.stats == y.stats &&
         x.field == y.field && x.forwarded == y.forwarded && x.dns == y.dns &&
         x.dnsServers == y.dnsServers && x.timeoutMs == y.timeoutMs && x.retries == y.retries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  // The platform ends the list at the first empty argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].empty()) {
      args.resize(i);
      break;
    }
  }
  const tvk::TCommandLine line = tvk::ParseCommandLine(args);
  if (line.action == tvk::TCommandLine::TAction::Error && line.error.empty()) __builtin_trap();
  if (line.action == tvk::TCommandLine::TAction::Run) {
    // A path that is empty cannot come from the platform's split.
    for (const std::string& path : line.paths) {
      if (path.empty()) return 0;
    }
    if (!Same(tvk::ParseCommandLine(Plain(line)), line)) __builtin_trap();
  }
  return 0;
}
