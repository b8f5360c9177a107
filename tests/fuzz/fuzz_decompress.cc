// The xz, bzip2 and zstd readers against each library's own one-shot
// decoder: bytes that start as the format (chosen by the first input byte)
// give, through the log's source (read twice, as the two passes read it),
// exactly what the library gives for every stream or frame in turn, or both
// fail. Inputs that would make more than a bound are left out.
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/read_twice.h"

namespace {

constexpr std::size_t MostOutput = std::size_t{16} << 20;

// What a reference decoder found: the text, a failure, or too much output
// to compare.
struct TReference {
  std::optional<std::string> text;
  bool tooLarge = false;
};

// liblzma: streams with their padding, as xz reads them.
TReference Xz(const std::string& in) {
  std::string out(MostOutput, '\0');
  std::uint64_t memory = UINT64_MAX;
  std::size_t read = 0, written = 0;
  const lzma_ret status = lzma_stream_buffer_decode(
      &memory, LZMA_CONCATENATED, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()), &read,
      in.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size());
  if (status == LZMA_BUF_ERROR && written == out.size()) return {std::nullopt, true};
  if (status != LZMA_OK) return {};
  out.resize(written);
  return {out};
}

// libbz2: one stream after another, nothing between or after them.
TReference Bzip2(const std::string& in) {
  std::string out;
  std::vector<char> chunk(1 << 16);
  std::size_t at = 0;
  while (at < in.size()) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return {};
    stream.next_in = const_cast<char*>(in.data() + at);
    stream.avail_in = static_cast<unsigned>(in.size() - at);
    int status = BZ_OK;
    while (status == BZ_OK) {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<unsigned>(chunk.size());
      status = BZ2_bzDecompress(&stream);
      out.append(chunk.data(), chunk.size() - stream.avail_out);
      if (out.size() > MostOutput) {
        BZ2_bzDecompressEnd(&stream);
        return {std::nullopt, true};
      }
      if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out > 0) break;
    }
    at = in.size() - stream.avail_in;
    BZ2_bzDecompressEnd(&stream);
    if (status != BZ_STREAM_END) return {};
  }
  return {out};
}

// libzstd: frames, skippable ones among them, as zstd reads them.
TReference Zstd(const std::string& in) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string out;
  std::vector<char> chunk(1 << 16);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t status = 1;
  while (input.pos < input.size || status != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    status = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(status)) break;
    out.append(chunk.data(), output.pos);
    if (out.size() > MostOutput) {
      ZSTD_freeDCtx(context);
      return {std::nullopt, true};
    }
    // Cut short: no input left, and nothing more came out.
    if (input.pos == input.size && status != 0 && output.pos < output.size) break;
  }
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(status) || status != 0) return {};
  return {out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Always a start the source takes for the chosen format.
  std::string bytes;
  TReference (*reference)(const std::string&) = nullptr;
  switch (data[0] % 3) {
    case 0:
      bytes.assign(
          "\xfd"
          "7zXZ",
          6);
      reference = Xz;
      break;
    case 1:
      bytes = "BZh91AY&SY";
      reference = Bzip2;
      break;
    default:
      bytes = "\x28\xb5\x2f\xfd";
      reference = Zstd;
      break;
  }
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const TReference expected = reference(bytes);
  if (expected.tooLarge) return 0;
  const std::string path = tvk::fuzz::ScratchFolder("fuzz-decompress") + "/in.log";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (tvk::fuzz::ReadTwiceThroughSource(path) != expected.text) __builtin_trap();
  return 0;
}
