// For the fuzz targets of the compressed readers: a scratch folder of the
// process's own, and a log read through its source twice, as the two passes
// read it. Single-threaded, as libFuzzer runs the targets.
#pragma once

#include <optional>
#include <string>

namespace tvk::fuzz {

// A folder made once per process under /tmp, named for the target.
const std::string& ScratchFolder(const std::string& target);

// The bytes the log's source gives for path, read twice (a difference
// traps); nullopt when the source refuses the file.
std::optional<std::string> ReadTwiceThroughSource(const std::string& path);

}  // namespace tvk::fuzz
