// The command-line parser: any arguments (NUL-separated in the input) give a
// decision and no exception; an accepted line, written out again in its
// plain form (every option with its value, then "--" and the paths),
// decides the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Every option of the table, from its own writing of them.
std::vector<std::string> Plain(const tvk::TCommandLine& line) {
  std::vector<std::string> args = tvk::PlainArguments(line.options);
  args.push_back("--");
  args.insert(args.end(), line.paths.begin(), line.paths.end());
  return args;
}

bool Same(const tvk::TCommandLine& a, const tvk::TCommandLine& b) {
  return a.action == b.action && a.paths == b.paths &&
         tvk::PlainArguments(a.options) == tvk::PlainArguments(b.options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  // The platform ends the list at the first empty argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].empty()) {
      args.resize(i);
      break;
    }
  }
  const tvk::TCommandLine line = tvk::ParseCommandLine(args);
  if (line.action == tvk::TCommandLine::TAction::Error && line.error.empty()) __builtin_trap();
  if (line.action == tvk::TCommandLine::TAction::Run) {
    // A path that is empty cannot come from the platform's split.
    for (const std::string& path : line.paths) {
      if (path.empty()) return 0;
    }
    if (!Same(tvk::ParseCommandLine(Plain(line)), line)) __builtin_trap();
  }
  return 0;
}
