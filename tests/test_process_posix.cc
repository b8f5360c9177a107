/*
 * Runs code away from the test process and brings the results back. One path forks and executes
 * the built program, arranging streams, limits and signals in between, then collects status, peak
 * memory and output; another forks to call a function in private namespaces and returns its text
 * through a pipe. Both share a namespace set-up that changes its caller for good, so it belongs in
 * a child. Stream capture instead redirects the test process's own descriptors and puts them back.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <thread>

#include "tests/reference_rewrite.h"
#include "tests/test_support.h"

namespace tvk::test {
namespace fs = std::filesystem;

// Set-up failures in the child surface as the run's exit status: 124 for standard input, 125 for
// namespaces or limits, 126 for the working directory, 127 for exec.
TRunResult RunTool(const std::vector<std::string>& args, const TRunOptions& options) {
  TTempDir streams;
  const std::string outPath = options.stdoutPath.empty() ? streams / "out" : options.stdoutPath;
  const std::string errPath = streams / "err";
  int pipeFds[2] = {-1, -1};
  if (options.closedStdoutPipe && pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  int inputFds[2] = {-1, -1};
  if (options.stdinText && pipe(inputFds) != 0) throw std::runtime_error("pipe failed");
  // A run that stops reading early must not end this process by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<char*> argv;
  std::string binary = TVK_BINARY;
  std::vector<std::string> owned(args);
  argv.push_back(binary.data());
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Where the test may make one, a network namespace of its own keeps any
    // lookup of the run from leaving the machine.
    if (options.hosts) {
      if (!EnterPrivateSystem({.hosts = options.hosts}).empty()) _exit(125);
    } else {
      unshare(CLONE_NEWNET);
    }
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    int in = options.stdinText ? inputFds[0] : open("/dev/null", O_RDONLY);
    if (!options.stdinPath.empty()) {
      close(in);
      in = open(options.stdinPath.c_str(), O_RDONLY);
      // The position survives exec: with stdinOffset 10 the program's first read starts at byte
      // 10.
      if (in < 0 || lseek(in, options.stdinOffset, SEEK_SET) != options.stdinOffset) _exit(124);
    }
    // While a write end is open anywhere, the run would never see its input end.
    if (options.stdinText) close(inputFds[1]);
    const int out = options.closedStdoutPipe
                        ? pipeFds[1]
                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Once parent and child have both closed the read end, writes to the pipe fail with EPIPE; the
    // ignored SIGPIPE is inherited through exec.
    if (options.closedStdoutPipe) close(pipeFds[0]);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // If the test itself lacks a standard stream, open may have returned 0, 1 or 2, and those must
    // stay open.
    for (const int fd : {in, out, err}) {
      if (fd > 2) close(fd);
    }
    // This comes after dup2, which would open them again.
    for (const int fd : options.closedFds) close(fd);
    for (const int ignored : options.ignoredSignals) std::signal(ignored, SIG_IGN);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // a run ended by SIGQUIT leaves no core file
    if (options.dataLimit > 0) {
      const rlimit data{options.dataLimit, options.dataLimit};
      if (setrlimit(RLIMIT_DATA, &data) != 0) _exit(125);
    }
    if (options.addressSpaceLimit > 0) {
      const rlimit space{options.addressSpaceLimit, options.addressSpaceLimit};
      if (setrlimit(RLIMIT_AS, &space) != 0) _exit(125);
    }

    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit runs no destructors or exit handlers, so the parent's
    // scratch folder stays.
    _exit(127);
  }
  if (options.closedStdoutPipe) {
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  std::thread feeder;
  if (options.stdinText) {
    close(inputFds[0]);
    // A pipe holds a limited amount, so a thread feeds the text while this one goes on to wait4. A
    // write may be partial, and at counts the bytes already sent. When the run stops reading,
    // write fails and the loop ends. The text is borrowed from options, so the thread is joined
    // before the return.
    feeder = std::thread([fd = inputFds[1], &text = *options.stdinText] {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t written = write(fd, text.data() + at, text.size() - at);
        if (written <= 0) break;
        at += static_cast<std::size_t>(written);
      }
      close(fd);
    });
  }
  // The child is not reaped yet, so its process id cannot have been reused.
  if (options.whileRunning) options.whileRunning(child);
  int raw = 0;
  rusage usage{};
  wait4(child, &raw, 0, &usage);
  if (feeder.joinable()) feeder.join();
  TRunResult result;
  result.peakKib = usage.ru_maxrss;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  if (!options.closedStdoutPipe && options.stdoutPath.empty()) result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

TCaptured CaptureStandardStreams(const std::function<void()>& fn) {
  TTempDir dir;
  // This flush sends earlier output to the real streams; the one after fn puts fn's buffered
  // output into the files before the descriptors are restored.
  std::fflush(nullptr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  fn();
  std::fflush(nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  return {ReadFile(dir / "out"), ReadFile(dir / "err")};
}

// The probe makes what the tests make: the namespaces and a hosts file of
// their own, which needs a file at /etc/hosts to bind it over (a minimal
// chroot has none).
std::string PrivateNamespacesWhyNot() {
  if (geteuid() != 0) return "needs root to make network and mount namespaces";
  // The probe forks, so it runs once and its answer is kept for the process.
  static const std::string whyNot = [] {
    const std::string probe =
        RunInPrivateSystem({.hosts = "127.0.0.1 localhost\n"}, [] { return std::string("ok"); });
    return probe == "ok" ? std::string() : "cannot make private namespaces here: " + probe;
  }();
  return whyNot;
}

namespace {

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Shows content at the path over (or the file its symlink names). The
// source file is removed at once: the mount keeps its content alive.
// Returns what went wrong, or nothing.
std::string BindFile(const std::string& content, const TTempDir& scratch, const char* over) {
  char target[4096];
  if (realpath(over, target) == nullptr)
    return Failed(std::string("no file to bind over at ") + over);
  // /etc/hosts gives hosts and /etc/nsswitch.conf gives nsswitch.conf, so both sources fit in one
  // scratch folder.
  const std::string source = scratch / fs::path(over).filename().string();
  WriteFile(source, content);
  const bool bound = mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  // The message is made before unlink, which could change errno.
  const std::string why = bound ? "" : Failed(std::string("cannot bind a file over ") + over);
  unlink(source.c_str());
  return why;
}

}  // namespace

std::string EnterPrivateSystem(const TPrivateSystem& system) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Failed("unshare");
  // Mounts made from here on stay inside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("cannot make / private");
  }
  if (system.hosts) {
    const TTempDir scratch;
    if (std::string why = BindFile(*system.hosts, scratch, "/etc/hosts"); !why.empty()) return why;
    if (std::string why = BindFile("hosts: files\n", scratch, "/etc/nsswitch.conf"); !why.empty()) {
      return why;
    }
  }
  if (!system.tmpfsAt.empty()) {
    // A tmpfsBytes of 65536 gives size=65536; size=0 would leave the tmpfs without a limit.
    const std::string size = "size=" + std::to_string(system.tmpfsBytes);
    if (mount("tmpfs", system.tmpfsAt.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      return Failed("cannot mount a tmpfs on " + system.tmpfsAt);
    }
  }
  return {};
}

std::string RunInPrivateSystem(const TPrivateSystem& system,
                               const std::function<std::string()>& fn) {
  int report[2];
  if (pipe(report) != 0) return "child failed: no pipe";
  // Otherwise fn could flush the child's copy of the parent's buffered output and print it twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string text;
    if (const std::string why = EnterPrivateSystem(system); !why.empty()) {
      text = "child failed: " + why;
    } else {
      try {
        text = fn();
      } catch (const std::exception& failure) {
        text = std::string("child failed: ") + failure.what();
      }
    }
    const ssize_t ignored = write(report[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  // read reports the end only when no write end is left open.
  close(report[1]);
  std::string text;
  char buffer[4096];
  // Reading comes before waiting: a text longer than the pipe holds would block the child's write,
  // and waitpid would then never return.
  for (ssize_t got; (got = read(report[0], buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  int raw = 0;
  waitpid(child, &raw, 0);
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return "child failed: it did not end normally";
  return text;
}

int OwnThreadPriority() { return getpriority(PRIO_PROCESS, 0); }

// A higher nice value is a lower priority and 19 is the lowest: 0 gives 1, and 19 stays 19.
int PriorityOneStepBelow(int priority) { return std::min(priority + 1, 19); }

}  // namespace tvk::test
