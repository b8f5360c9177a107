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

#include "base/cgroups.h"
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

// The memory cgroup's limit that leaves the least, of the process's own
// cgroup and every parent up its tree: a limit set on a parent binds the
// cgroups below it just as well.
std::optional<TMemoryLimit> LimitOfCgroups() {
  std::optional<TMemoryLimit> tightest;
  for (const TCgroupFolder& folder : CgroupFolders("memory")) {
    const bool version2 = folder.version == 2;
    const std::optional<std::uint64_t> limit =
        NumberIn(folder.path + (version2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (!limit || *limit >= (std::uint64_t{1} << 60)) continue;
    const std::uint64_t used =
        NumberIn(folder.path + (version2 ? "/memory.current" : "/memory.usage_in_bytes"))
            .value_or(0);
    const std::size_t cap = static_cast<std::size_t>(*limit);
    tightest = Tighter(
        tightest, TMemoryLimit{cap, *limit > used ? static_cast<std::size_t>(*limit - used) : 0});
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
