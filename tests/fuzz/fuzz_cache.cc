// The cache file's parser and merge: any bytes either load, or fail with the
// documented message at a line of the file; what loads, saved with one
// entry more and loaded again, loads, holds that entry, and holds no more
// entries than before plus it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/run_error.h"
#include "resolve/lookup_cache.h"

namespace {

// 2026-12-22T08:00:00Z
constexpr std::int64_t Now = 1797926400;

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/tvk-fuzz-cache-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
}

std::size_t LinesIn(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/cache";
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  std::size_t loaded = 0;
  try {
    loaded = tvk::TLookupCache::Load(path).Size();
  } catch (const tvk::TRunError& failure) {
    const std::string message = failure.what();
    const std::string prefix = "Cannot read cache \"" + path + "\" line ";
    if (message.rfind(prefix, 0) != 0) __builtin_trap();
    const std::size_t line = std::stoul(message.substr(prefix.size()));
    if (line < 1 || line > LinesIn(text)) __builtin_trap();
    return 0;
  }
  tvk::TLookupCache cache = tvk::TLookupCache::Load(path);
  cache.Learn("192.0.2.255", {Now, "marker.example", true, std::nullopt});
  cache.Save(path, Now, {});
  const tvk::TLookupCache again = tvk::TLookupCache::Load(path);
  const tvk::TLookupCache::TEntry* marker = again.Fresh("192.0.2.255", Now, {7, true});
  if (marker == nullptr || marker->name != "marker.example") __builtin_trap();
  if (again.Size() > loaded + 1) __builtin_trap();
  return 0;
}
