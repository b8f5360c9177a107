#include "tests/test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvk::test {
namespace fs = std::filesystem;

TTempDir::TTempDir() {
  std::string pattern = (fs::temp_directory_path() / "tvk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TTempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

TRunResult RunTool(const std::vector<std::string>& args, const TRunOptions& options) {
  TTempDir streams;
  const std::string outPath = options.stdoutPath.empty() ? streams / "out" : options.stdoutPath;
  const std::string errPath = streams / "err";
  int pipeFds[2] = {-1, -1};
  if (options.closedStdoutPipe && pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");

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
    unshare(CLONE_NEWNET);
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = options.closedStdoutPipe
                        ? pipeFds[1]
                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.closedStdoutPipe) close(pipeFds[0]);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (options.closedStdoutPipe) {
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  TRunResult result;
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  if (!options.closedStdoutPipe && options.stdoutPath.empty()) result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

TCaptured CaptureStandardStreams(const std::function<void()>& fn) {
  TTempDir dir;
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

std::string WithCrLf(const std::string& text) {
  std::string result;
  std::size_t i = 0;
  bool open = false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      result += "\r\n";
      open = false;
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    result += c;
    open = true;
    ++i;
  }
  if (open) result += "\r\n";
  return result;
}

}  // namespace tvk::test
