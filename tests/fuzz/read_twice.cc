/*
 * Drains a log source to its end, rewinds it and drains it again, so state left over from the
 * first reading shows up as differing bytes.
 */
#include "tests/fuzz/read_twice.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "base/run_error.h"
#include "log/log_source.h"

namespace tvk::fuzz {

const std::string& ScratchFolder(const std::string& target) {
  // Set on the first call only: a later call with another target still gets the first one's
  // folder.
  static const std::string folder = [&target] {
    std::string pattern = "/tmp/tvk-" + target + "-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  return folder;
}

std::optional<std::string> ReadTwiceThroughSource(const std::string& path) {
  try {
    std::unique_ptr<TLogSource> source = TLogSource::Open(path);
    std::string first, second;
    std::vector<char> chunk(4096);
    for (std::string* reading : {&first, &second}) {
      source->Rewind();
      for (std::size_t got; (got = source->Read(chunk.data(), chunk.size())) > 0;)
        reading->append(chunk.data(), got);
    }
    if (first != second) __builtin_trap();
    return first;
  } catch (const TRunError&) {
    // A failure in either reading lands here too, and the bytes read before it are dropped.
    return std::nullopt;
  }
}

}  // namespace tvk::fuzz
