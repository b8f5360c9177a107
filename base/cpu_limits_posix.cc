// The affinity mask from sched_getaffinity, and the CPU quota of the
// process's cgroups: version 2's cpu.max ("<quota> <period>", or "max
// <period>"), or version 1's cpu.cfs_quota_us over cpu.cfs_period_us (-1
// for none), read from /sys.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cgroups.h"
#include "base/cpu_limits.h"

namespace tvk {
namespace {

struct TCpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The CPUs of the calling thread's affinity mask; 0 when unknown. The set
// grows until it holds every CPU the kernel knows of.
std::size_t AffinityCores() {
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, TCpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      return static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get()));
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// Whole cores a quota of quota microseconds each period gives, rounded up;
// nothing when either is no positive number.
std::optional<std::size_t> QuotaCores(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::size_t> QuotaIn(const TCgroupFolder& folder) {
  std::int64_t quota = 0;
  std::int64_t period = 0;
  if (folder.version == 2) {
    std::ifstream max(folder.path + "/cpu.max");
    std::string first;
    if (!(max >> first >> period) || first == "max") return std::nullopt;
    try {
      quota = std::stoll(first);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    std::ifstream quotaFile(folder.path + "/cpu.cfs_quota_us");
    std::ifstream periodFile(folder.path + "/cpu.cfs_period_us");
    if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
  }
  return QuotaCores(quota, period);
}

// The least quota up the process's cgroup trees; SIZE_MAX when none is set.
std::size_t QuotaLimit() {
  std::size_t cores = SIZE_MAX;
  for (const TCgroupFolder& folder : CgroupFolders("cpu")) {
    if (const std::optional<std::size_t> quota = QuotaIn(folder)) cores = std::min(cores, *quota);
  }
  return cores;
}

}  // namespace

std::size_t UsableCores() {
  std::size_t cores = std::thread::hardware_concurrency();
  if (const std::size_t allowed = AffinityCores(); allowed > 0) {
    cores = cores > 0 ? std::min(cores, allowed) : allowed;
  }
  if (cores == 0) cores = SIZE_MAX;
  return std::max<std::size_t>(std::min(cores, QuotaLimit()), 1);
}

}  // namespace tvk
