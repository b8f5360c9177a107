// The process's affinity mask (the CPUs of its processor group).
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "base/cpu_limits.h"

namespace tvk {

std::size_t UsableCores() {
  std::size_t cores = std::thread::hardware_concurrency();
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    const auto allowed =
        static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
    cores = cores > 0 ? std::min(cores, allowed) : allowed;
  }
  return std::max<std::size_t>(cores, 1);
}

}  // namespace tvk
