// Helpers shared by the tests: scratch folders, whole-file reads and writes,
// and running the built program with its streams captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tvk::test {

// A fresh folder under the system's temporary folder, removed with its content.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

struct TRunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct TRunOptions {
  std::string workingDir;         // empty: the test's own
  std::string stdoutPath;         // empty: captured into TRunResult::out
  bool closedStdoutPipe = false;  // standard output a pipe whose reader is gone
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

// The lines of text as the tool must write them: each ended by CR LF, with
// CR LF, LF and lone CR all taken as line ends.
std::string WithCrLf(const std::string& text);

}  // namespace tvk::test
