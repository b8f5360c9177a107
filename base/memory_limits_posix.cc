// The system's available memory, the process's rlimits, and its memory
// cgroup (version 2's memory.max, or version 1's memory.limit_in_bytes),
// read from /proc and /sys.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "base/memory_limits.h"

namespace tvk {
namespace {

// MemAvailable of /proc/meminfo: free memory and what can be reclaimed.
std::size_t SystemAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> label >> kib >> unit) {
    if (label == "MemAvailable:") return kib * 1024;
  }
  return SIZE_MAX;
}

// Fields of /proc/self/statm, in pages: 0 is the address space, 5 the data.
std::size_t StatmPages(int field) {
  std::ifstream statm("/proc/self/statm");
  std::size_t value = 0;
  for (int i = 0; i <= field && statm >> value; ++i) {
  }
  return statm ? value : 0;
}

std::optional<TMemoryLimit> UnderRlimit(int resource, int statmField) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::size_t used = StatmPages(statmField) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t cap = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, SIZE_MAX));
  return TMemoryLimit{cap, cap > used ? cap - used : 0};
}

std::size_t LeftUnder(int resource, int statmField) {
  const std::optional<TMemoryLimit> limit = UnderRlimit(resource, statmField);
  return limit ? limit->left : SIZE_MAX;
}

// The limit of the two that leaves less; either may be missing.
std::optional<TMemoryLimit> Tighter(std::optional<TMemoryLimit> a, std::optional<TMemoryLimit> b) {
  if (!a) return b;
  if (!b) return a;
  return b->left < a->left ? b : a;
}

// A number in a cgroup file; nothing for "max", a missing file or no number.
std::optional<std::uint64_t> NumberIn(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

// The process's cgroup path of the given controller line ("0::" for
// version 2, or the line that lists "memory" for version 1).
std::optional<std::string> CgroupPath(bool version2) {
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool memory = controllers == "memory" || controllers.find("memory,") == 0 ||
                        controllers.find(",memory") != std::string::npos;
    if (version2 ? (line.compare(0, 3, "0::") == 0) : memory) return line.substr(second + 1);
  }
  return std::nullopt;
}

// The memory cgroup's limit that leaves the least, of the process's own
// cgroup and every parent up its tree: a limit set on a parent binds the
// cgroups below it just as well.
std::optional<TMemoryLimit> LimitOfCgroups() {
  std::optional<TMemoryLimit> tightest;
  const auto take = [&tightest](const std::string& folder, const char* limitFile,
                                const char* usageFile) {
    const std::optional<std::uint64_t> limit = NumberIn(folder + "/" + limitFile);
    if (!limit || *limit >= (std::uint64_t{1} << 60)) return;
    const std::uint64_t used = NumberIn(folder + "/" + usageFile).value_or(0);
    const std::size_t cap = static_cast<std::size_t>(*limit);
    tightest = Tighter(
        tightest, TMemoryLimit{cap, *limit > used ? static_cast<std::size_t>(*limit - used) : 0});
  };
  for (const bool version2 : {true, false}) {
    std::optional<std::string> path = CgroupPath(version2);
    if (!path) continue;
    const std::string root = version2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    for (;;) {
      if (version2) {
        take(root + *path, "memory.max", "memory.current");
      } else {
        take(root + *path, "memory.limit_in_bytes", "memory.usage_in_bytes");
      }
      if (path->empty() || *path == "/") break;
      path = path->substr(0, path->rfind('/'));
    }
  }
  return tightest;
}

std::size_t LeftInCgroup() {
  const std::optional<TMemoryLimit> limit = LimitOfCgroups();
  return limit ? limit->left : SIZE_MAX;
}

}  // namespace

std::optional<TMemoryLimit> ProcessMemoryLimit() {
  return Tighter(LimitOfCgroups(), Tighter(UnderRlimit(RLIMIT_AS, 0), UnderRlimit(RLIMIT_DATA, 5)));
}

std::optional<TMemoryLimit> CgroupMemoryLimit() { return LimitOfCgroups(); }

std::size_t AvailableMemory() {
  return std::min(
      {SystemAvailable(), LeftUnder(RLIMIT_AS, 0), LeftUnder(RLIMIT_DATA, 5), LeftInCgroup()});
}

}  // namespace tvk
