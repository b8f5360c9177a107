// Where the limits of this process's cgroups are (a container's memory or
// CPU quota), for the budgets that keep a run within them. Only the folders
// are found here; each budget reads its own files. The system's files are
// read only in cgroups_<platform>.cc. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvk {

// One folder of a cgroup that this process is in, and the version of the
// cgroup file system it is on (2, or 1 for a controller's own hierarchy).
struct TCgroupFolder {
  std::string path;
  int version = 2;
};

// The folders whose files may limit controller ("memory", "cpu") for this
// process: version 2's, then the controller's version 1 hierarchy, each
// from the process's own cgroup up to the root, as /proc/self/cgroup names
// them under /sys/fs/cgroup. Empty where the system has none (Windows, a
// chroot without /proc).
std::vector<TCgroupFolder> CgroupFolders(std::string_view controller);

}  // namespace tvk
