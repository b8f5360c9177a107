#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "app/process.h"

namespace tvk {
namespace {

// Files the run keeps for itself beside its lookups: the log, its output,
// a scratch file, the cache, its lock and its temporary, and a margin.
constexpr std::size_t ReservedFiles = 32;
// A lookup's socket, and the hosts file the resolver may open meanwhile.
constexpr std::size_t FilesALookup = 2;

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// /dev/null opened the wrong way round on fd, so that using it fails with
// EBADF as the closed stream would: write-only on standard input (a read
// is no empty log), read-only on the outputs.
bool FillWithNull(int fd) {
  const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = dup2(opened, fd) == fd;
  close(opened);
  return moved;
}

// A pipe on standard output that takes a megabyte at a time lets the log go
// out in the blocks it is made in, rather than 64 KiB and a wake-up of the
// reader at a time. Best effort: a pipe that cannot grow works as it is.
void WidenOutputPipe() {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode))
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The files this process has open now.
std::size_t OpenFiles() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i][0] != '\0'; ++i) args.emplace_back(argv[i]);
  return args;
}

bool PrepareProcess() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (IsClosed(fd) && !FillWithNull(fd)) return false;
  }
  std::signal(SIGPIPE, SIG_IGN);
  WidenOutputPipe();
  RaiseOpenFileLimit();
  return true;
}

std::optional<std::size_t> LookupsWithinOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::size_t open = OpenFiles();
  const std::size_t room = limit.rlim_cur > open + ReservedFiles
                               ? static_cast<std::size_t>(limit.rlim_cur) - open - ReservedFiles
                               : 0;
  return std::max<std::size_t>(1, room / FilesALookup);
}

}  // namespace tvk
