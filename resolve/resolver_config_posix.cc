// The system resolver's configuration on POSIX: /etc/resolv.conf's
// options and RES_OPTIONS, as the C library's resolver reads them.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "resolve/resolver_config.h"

namespace tvk {

std::string SystemResolverConfiguration() { return "/etc/resolv.conf"; }

namespace {

// The C library's own defaults and bounds (resolv.conf(5)).
constexpr int DefaultSeconds = 5;
constexpr int MostSeconds = 30;
constexpr int DefaultTries = 2;
constexpr int MostTries = 5;

// Reads "timeout:N" and "attempts:N" among options as the C library does;
// other options are left to c-ares, which reads them itself.
void ReadOptions(std::istream& options, TResolverDefaults& defaults) {
  std::string word;
  while (options >> word) {
    const auto take = [&word](std::string_view name, int most, auto set) {
      if (!word.starts_with(name)) return;
      int value = 0;
      const char* begin = word.data() + name.size();
      const auto [end, error] = std::from_chars(begin, word.data() + word.size(), value);
      if (error == std::errc() && end != begin) set(std::clamp(value, 0, most));
    };
    take("timeout:", MostSeconds,
         [&](int seconds) { defaults.timeout = std::chrono::seconds(std::max(seconds, 1)); });
    take("attempts:", MostTries, [&](int tries) { defaults.tries = std::max(tries, 1); });
  }
}

}  // namespace

// c-ares 1.18 reads only its own "retrans:" and "retry:" options, so the
// time-out and tries the C library's resolver would take (the file's
// "options" lines, then RES_OPTIONS) are read here, with its defaults.
std::optional<TResolverDefaults> ResolverDefaults() {
  TResolverDefaults defaults{std::chrono::seconds(DefaultSeconds), DefaultTries};
  std::ifstream file("/etc/resolv.conf");
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string first;
    if (words >> first && first == "options") ReadOptions(words, defaults);
  }
  if (const char* environment = std::getenv("RES_OPTIONS")) {
    std::istringstream words(environment);
    ReadOptions(words, defaults);
  }
  return defaults;
}

bool SystemResolverTakesLimits() { return true; }

// The C library's resolver reads RES_OPTIONS when a thread first resolves;
// later options win over earlier ones, so the user's own stay in force
// for everything but these two.
void LimitSystemResolver(std::optional<std::chrono::milliseconds> timeout,
                         std::optional<int> retries) {
  std::string options;
  if (const char* given = std::getenv("RES_OPTIONS")) options = given;
  if (timeout) {
    const long seconds = std::clamp<long>((timeout->count() + 999) / 1000, 1, long{MostSeconds});
    options.append(options.empty() ? "" : " ").append("timeout:" + std::to_string(seconds));
  }
  if (retries) {
    const int tries = std::min(*retries + 1, MostTries);
    options.append(options.empty() ? "" : " ").append("attempts:" + std::to_string(tries));
  }
  if (options.empty()) return;
  ::setenv("RES_OPTIONS", options.c_str(), 1);
}

}  // namespace tvk
