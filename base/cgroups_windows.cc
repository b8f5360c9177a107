// Windows has no cgroups: a job object's limits are not read.
#include "base/cgroups.h"

namespace tvk {

std::vector<TCgroupFolder> CgroupFolders(std::string_view) { return {}; }

}  // namespace tvk
