// The process's cgroups from /proc/self/cgroup: "0::<path>" for version 2,
// "<n>:<controllers>:<path>" for each version 1 hierarchy.
#include <fstream>
#include <optional>
#include <string>

#include "base/cgroups.h"

namespace tvk {
namespace {

struct TCgroupLine {
  std::string controllers;  // empty for version 2
  std::string path;
};

std::vector<TCgroupLine> CgroupLines() {
  std::vector<TCgroupLine> lines;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    lines.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return lines;
}

bool Lists(const std::string& controllers, std::string_view controller) {
  for (std::size_t at = 0; at <= controllers.size();) {
    std::size_t end = controllers.find(',', at);
    if (end == std::string::npos) end = controllers.size();
    if (std::string_view(controllers).substr(at, end - at) == controller) return true;
    at = end + 1;
  }
  return false;
}

// root + path and every folder above it up to root.
void AddUpToRoot(const std::string& root, std::string path, int version,
                 std::vector<TCgroupFolder>& folders) {
  for (;;) {
    folders.push_back({root + path, version});
    if (path.empty() || path == "/") break;
    path = path.substr(0, path.rfind('/'));
  }
}

}  // namespace

std::vector<TCgroupFolder> CgroupFolders(std::string_view controller) {
  std::vector<TCgroupFolder> folders;
  const std::vector<TCgroupLine> lines = CgroupLines();
  for (const TCgroupLine& line : lines) {
    if (line.controllers.empty()) AddUpToRoot("/sys/fs/cgroup", line.path, 2, folders);
  }
  for (const TCgroupLine& line : lines) {
    // A version 1 hierarchy is mounted at its controllers' names
    // (/sys/fs/cgroup/cpu,cpuacct), with a link for each one.
    if (Lists(line.controllers, controller)) {
      AddUpToRoot("/sys/fs/cgroup/" + std::string(controller), line.path, 1, folders);
    }
  }
  return folders;
}

}  // namespace tvk
