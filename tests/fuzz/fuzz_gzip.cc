// The gzip reader against zlib's own inflate: bytes that start as gzip give,
// through the log's source (read twice, as the two passes read it), exactly
// what zlib gives for every member in turn, or both fail.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/read_twice.h"

namespace {

// zlib alone: members one after another, zeros between them skipped;
// nothing when the data is not gzip through and through.
std::optional<std::string> Inflated(const std::string& in) {
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    if (in[at] == '\0') {
      ++at;
      continue;
    }
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    z.avail_in = static_cast<uInt>(in.size() - at);
    int status = Z_OK;
    std::vector<char> chunk(1 << 16);
    while (status == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      status = inflate(&z, Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - z.avail_out);
      if (status == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    at = in.size() - z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Always a gzip start, so that the source takes the bytes for gzip.
  std::string bytes = "\x1f\x8b";
  bytes.append(reinterpret_cast<const char*>(data), size);
  const std::string path = tvk::fuzz::ScratchFolder("fuzz-gzip") + "/in.gz";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (tvk::fuzz::ReadTwiceThroughSource(path) != Inflated(bytes)) __builtin_trap();
  return 0;
}
