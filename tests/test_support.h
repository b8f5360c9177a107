// Helpers shared by the tests: scratch folders, whole-file reads and writes
// (test_support.cc, on every platform), and running the built program with
// its streams captured, private namespaces and thread priorities
// (test_process_<platform>.cc; on Windows only the priorities).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvk::test {

// Long enough for any loaded machine, short enough to fail instead of hang.
constexpr std::chrono::seconds WaitLimit{30};

// A fresh folder under the system's temporary folder, removed with its content.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // The path of name in the folder, with the platform's separator.
  std::string operator/(const std::string& name) const;
  // The names in the folder, sorted.
  std::vector<std::string> Names() const { return NamesIn(path_); }
  static std::vector<std::string> NamesIn(const std::string& folder);

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
void AppendFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// While it lives, the environment variable has the value; then it has its
// old one again (or none).
class TEnvironmentVariable {
 public:
  TEnvironmentVariable(std::string name, const std::string& value);
  ~TEnvironmentVariable();
  TEnvironmentVariable(const TEnvironmentVariable&) = delete;
  TEnvironmentVariable& operator=(const TEnvironmentVariable&) = delete;

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

struct TRunResult {
  int status = -1;   // exit status, or -1 when ended by a signal
  int signal = 0;    // the signal that ended it, if any
  long peakKib = 0;  // its largest resident size
  std::string out;
  std::string err;
};

struct TRunOptions {
  std::string workingDir;         // empty: the test's own
  std::string stdoutPath;         // empty: captured into TRunResult::out
  bool closedStdoutPipe = false;  // standard output a pipe whose reader is gone
  std::vector<int> closedFds;     // standard streams the run starts without
  // When set, standard input is a pipe that carries this, then ends.
  std::optional<std::string> stdinText;
  // When set, standard input is this file, standing at stdinOffset.
  std::string stdinPath;
  long stdinOffset = 0;
  // Signals the run starts ignoring, as nohup starts its command.
  std::vector<int> ignoredSignals;
  // A limit on the run's address space, or on its data; 0 for none.
  std::size_t addressSpaceLimit = 0;
  std::size_t dataLimit = 0;
  // Called with the run's process id while it runs, before it is waited for.
  std::function<void(int)> whileRunning;
  // When set, the run gets private namespaces (see TPrivateSystem) whose
  // hosts file holds this; the test must have checked PrivateNamespacesWhyNot.
  std::optional<std::string> hosts;
};

// Runs the built trunnelvaskorp with these arguments (argv[1] onwards).
TRunResult RunTool(const std::vector<std::string>& args, const TRunOptions& options = {});

// Runs fn with the process's standard output and error sent to files, and
// returns what was written to each.
struct TCaptured {
  std::string out;
  std::string err;
};
TCaptured CaptureStandardStreams(const std::function<void()>& fn);

// The lines of text as the tool must write them: each ended by CR LF.
std::string WithCrLf(const std::string& text);

// What a forked child sets up in new network and mount namespaces of its own
// (root only): nothing of it is seen outside the child.
struct TPrivateSystem {
  // When set, /etc/hosts holds this and name lookups use the hosts file only.
  std::optional<std::string> hosts;
  // When set, a tmpfs of tmpfsBytes is mounted on this (existing) folder.
  std::string tmpfsAt;
  std::size_t tmpfsBytes = 0;
};

// Why private namespaces cannot be made here, or empty when they can.
std::string PrivateNamespacesWhyNot();

// Makes the private system in the calling (child) process; what failed, or
// empty when it is made.
std::string EnterPrivateSystem(const TPrivateSystem& system);

// Runs fn in a forked child inside the private system and returns what fn
// returned, or "child failed: ..." when the set-up or the child failed.
std::string RunInPrivateSystem(const TPrivateSystem& system,
                               const std::function<std::string()>& fn);

// Skips the test with the reason when private namespaces cannot be made,
// except under CI (CI=true), where it fails: CI runs as root.
#define TVK_REQUIRE_PRIVATE_NAMESPACES()                               \
  do {                                                                 \
    const std::string whyNot = ::tvk::test::PrivateNamespacesWhyNot(); \
    if (!whyNot.empty()) {                                             \
      if (::tvk::test::UnderCi()) FAIL() << "under CI: " << whyNot;    \
      GTEST_SKIP() << whyNot;                                          \
    }                                                                  \
  } while (false)

bool UnderCi();

// Why the process file system cannot be used here (a chroot without /proc
// mounted), or empty when it can.
std::string ProcWhyNot();

// Skips the rest of the test with the reason when /proc is not mounted,
// except under CI, where it is and its absence fails.
#define TVK_REQUIRE_PROC()                                          \
  do {                                                              \
    const std::string whyNot = ::tvk::test::ProcWhyNot();           \
    if (!whyNot.empty()) {                                          \
      if (::tvk::test::UnderCi()) FAIL() << "under CI: " << whyNot; \
      GTEST_SKIP() << whyNot;                                       \
    }                                                               \
  } while (false)

// The calling thread's scheduling priority, on the platform's own scale, and
// the priority one step below it that a lookup worker runs at.
int OwnThreadPriority();
int PriorityOneStepBelow(int priority);

// The real access logs beside the repository (../shared/data/real), or
// empty when they are not there.
std::string RealLogsFolder();

// Skips the test with the reason when the real logs are not there, except
// under CI, where they are and their absence fails.
#define TVK_REQUIRE_REAL_LOGS()                                         \
  do {                                                                  \
    if (::tvk::test::RealLogsFolder().empty()) {                        \
      const char* whyNot = "no shared real logs beside the repository"; \
      if (::tvk::test::UnderCi()) FAIL() << "under CI: " << whyNot;     \
      GTEST_SKIP() << whyNot;                                           \
    }                                                                   \
  } while (false)

}  // namespace tvk::test
