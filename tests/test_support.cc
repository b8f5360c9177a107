/*
 * Ties what a test changes outside its own memory to a scope: constructors make scratch folders
 * and set environment variables, destructors undo both. The file functions handle whole files as
 * raw bytes and throw when the stream has failed, so a broken set-up ends the test early. The
 * remaining checks look at the surroundings, such as CI or /proc, for the macros that skip or fail
 * a test.
 */
#include "tests/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/reference_rewrite.h"

namespace tvk::test {
namespace fs = std::filesystem;

// create_directory returns false for a name already taken, so an existing folder is never adopted
// and another random name is tried, up to 100 times. Its other failures throw at once.
TTempDir::TTempDir() {
  std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("tvk-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no scratch folder could be made");
}

void AppendFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot append to " + path);
}

namespace {

void SetVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, which is how one that was not set before is
  // restored.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TEnvironmentVariable::TEnvironmentVariable(std::string name, const std::string& value)
    : name_(std::move(name)) {
  // The old value is copied before the set, which may invalidate getenv's pointer. If there was
  // none, old_ stays empty and the destructor removes the variable.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  SetVariable(name_, value);
}

TEnvironmentVariable::~TEnvironmentVariable() { SetVariable(name_, old_); }

std::string TTempDir::operator/(const std::string& name) const {
  return (fs::path(path_) / fs::path(name)).string();
}

TTempDir::~TTempDir() {
  // A destructor must not throw, so a failed removal is passed over.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TTempDir::NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order; sorting lets tests compare the list directly.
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
  // The link itself is looked at, not its target, so a dangling symlink exists.
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

std::string WithCrLf(const std::string& text) {
  std::string result;
  for (const std::string& line : SplitLines(text)) result += line + "\r\n";
  return result;
}

std::string RealLogsFolder() {
  return fs::is_directory(TVK_REAL_LOGS) ? std::string(TVK_REAL_LOGS) : std::string();
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text true counts; CI=1 does not.
  return ci != nullptr && std::string(ci) == "true";
}

std::string ProcWhyNot() {
  // Every Linux process file system has the caller's status; a plain chroot
  // has at most an empty folder there.
  std::ifstream status("/proc/self/status");
  return status ? std::string() : std::string("/proc is not mounted here (a chroot?)");
}

}  // namespace tvk::test
