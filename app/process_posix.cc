#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "app/process.h"

namespace tvk {
namespace {

bool IsClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// /dev/null read-only on fd: reads give end of file, writes fail with EBADF.
bool FillWithNull(int fd) {
  const int opened = open("/dev/null", O_RDONLY | O_NOCTTY);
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
  return true;
}

}  // namespace tvk
