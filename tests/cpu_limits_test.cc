#include "base/cpu_limits.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cgroups.h"
#include "posix_test.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

#ifndef _WIN32
// The CPUs the calling thread may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// UsableCores() in a thread held to the first count of the allowed CPUs.
std::size_t CoresUnderMask(const std::vector<int>& allowed, std::size_t count) {
  std::size_t cores = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
    if (sched_setaffinity(0, sizeof(set), &set) == 0) cores = UsableCores();
  }).join();
  return cores;
}

#endif

TVK_POSIX_TEST(CpuLimitsTest, AnAffinityMaskBoundsTheCores, "POSIX affinity masks")
({
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  const std::size_t unmasked = UsableCores();
  EXPECT_GE(unmasked, 1u);
  EXPECT_LE(unmasked, std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
  EXPECT_EQ(CoresUnderMask(allowed, 1), 1u);
  if (allowed.size() < 3) GTEST_SKIP() << "needs three CPUs to hold a thread to two";
  EXPECT_EQ(CoresUnderMask(allowed, 2), std::min<std::size_t>(2, unmasked));
});

#ifndef _WIN32
// A cgroup of the CPU controller made for the test, removed with it.
class TCpuCgroup {
 public:
  // Under parent (a folder of the process's own cgroup tree), or where that
  // fails, with why set.
  TCpuCgroup(const TCgroupFolder& parent, const std::string& name)
      : folder_{parent.path + "/" + name, parent.version} {
    if (mkdir(folder_.path.c_str(), 0755) != 0) {
      why = "cannot make a cgroup in " + parent.path + ": " + std::strerror(errno);
      folder_.path.clear();
    } else if (!std::filesystem::exists(folder_.path + QuotaFile())) {
      why = parent.path + " gives its cgroups no CPU quota (the cpu controller is not enabled)";
    }
  }
  ~TCpuCgroup() {
    if (!folder_.path.empty()) rmdir(folder_.path.c_str());
  }
  TCpuCgroup(const TCpuCgroup&) = delete;
  TCpuCgroup& operator=(const TCpuCgroup&) = delete;

  const TCgroupFolder& Folder() const { return folder_; }
  // Sets a quota of quota microseconds of CPU every period.
  bool SetQuota(long quota, long period) const {
    if (folder_.version == 2) {
      return WriteTo("/cpu.max", std::to_string(quota) + " " + std::to_string(period));
    }
    return WriteTo("/cpu.cfs_period_us", std::to_string(period)) &&
           WriteTo("/cpu.cfs_quota_us", std::to_string(quota));
  }
  // UsableCores() in a child process moved into the cgroup; 0 on a failure.
  std::size_t CoresInside() const {
    const pid_t child = fork();
    if (child == 0) {
      if (!WriteTo("/cgroup.procs", std::to_string(getpid()))) _exit(0);
      _exit(static_cast<int>(std::min<std::size_t>(UsableCores(), 200)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<std::size_t>(WEXITSTATUS(status)) : 0;
  }

  std::string why;

 private:
  std::string QuotaFile() const { return folder_.version == 2 ? "/cpu.max" : "/cpu.cfs_quota_us"; }
  bool WriteTo(const std::string& file, const std::string& text) const {
    std::ofstream out(folder_.path + file);
    out << text;
    out.close();
    return !out.fail();
  }

  TCgroupFolder folder_;
};

#endif

// A container's CPU quota, in the process's cgroup or one above it, bounds
// the cores: 1.5 cores a period counts as 2.
TVK_POSIX_TEST(CpuLimitsTest, ACgroupQuotaBoundsTheCores, "cgroups")
({
  TVK_REQUIRE_PROC();
  const std::vector<TCgroupFolder> folders = CgroupFolders("cpu");
  std::string whyNot = "no cpu cgroup of this process is mounted under /sys/fs/cgroup";
  std::size_t unlimited = 0;
  for (const TCgroupFolder& own : folders) {
    if (!std::filesystem::exists(own.path + "/cgroup.procs")) continue;
    const std::string name = "tvk-test-" + std::to_string(getpid());
    TCpuCgroup outer(own, name);
    if (!outer.why.empty()) {
      whyNot = outer.why;
      continue;
    }
    unlimited = outer.CoresInside();
    ASSERT_GE(unlimited, 1u);
    if (unlimited < 3) GTEST_SKIP() << "needs three usable CPUs to tell quotas apart";
    ASSERT_TRUE(outer.SetQuota(150000, 100000));
    EXPECT_EQ(outer.CoresInside(), 2u);
    // A quota on a parent holds its children too.
    ASSERT_TRUE(outer.SetQuota(100000, 100000));
    TCpuCgroup inner(outer.Folder(), "inner");
    ASSERT_EQ(inner.why, "");
    EXPECT_EQ(inner.CoresInside(), 1u);
    return;
  }
  if (test::UnderCi()) FAIL() << "under CI: " << whyNot;
  GTEST_SKIP() << whyNot;
});

}  // namespace
}  // namespace tvk
