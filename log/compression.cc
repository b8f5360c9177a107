#include "log/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace tvk {
namespace {

constexpr int GzipWindow = 15 + 16;  // zlib's window bits, plus 16: gzip framing only
constexpr std::size_t WriterBufferBytes = std::size_t{256} << 10;

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

uInt Limited(std::size_t bytes) {
  return static_cast<uInt>(std::min<std::size_t>(bytes, UINT_MAX));
}

}  // namespace

TInputFormat FormatOf(std::string_view firstBytes) {
  using namespace std::string_view_literals;
  if (StartsWith(firstBytes, "\x1f\x8b"sv)) return TInputFormat::Gzip;
  if (StartsWith(firstBytes,
                 "\xfd"
                 "7zXZ\0"sv))
    return TInputFormat::Xz;
  if (StartsWith(firstBytes, "\x28\xb5\x2f\xfd"sv)) return TInputFormat::Zstd;
  // A zstd skippable frame (pzstd writes one first): 0x184D2A50 to
  // 0x184D2A5F, little-endian.
  if (firstBytes.size() >= 4 && (static_cast<unsigned char>(firstBytes[0]) & 0xF0) == 0x50 &&
      firstBytes.substr(1, 3) == "\x2a\x4d\x18"sv) {
    return TInputFormat::Zstd;
  }
  if (StartsWith(firstBytes, "\x04\x22\x4d\x18"sv)) return TInputFormat::Lz4;
  if (StartsWith(firstBytes, "LZIP"sv)) return TInputFormat::Lzip;
  if (StartsWith(firstBytes, "\x1f\x9d"sv)) return TInputFormat::Compress;
  // "BZh", the block size 1 to 9, then a block's or the end's own mark: no
  // log line begins so.
  if (firstBytes.size() >= 10 && StartsWith(firstBytes, "BZh"sv) && firstBytes[3] >= '1' &&
      firstBytes[3] <= '9' &&
      (firstBytes.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv ||
       firstBytes.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv)) {
    return TInputFormat::Bzip2;
  }
  return TInputFormat::Text;
}

std::string_view FormatName(TInputFormat format) {
  switch (format) {
    case TInputFormat::Text:
      return "text";
    case TInputFormat::Gzip:
      return "gzip";
    case TInputFormat::Xz:
      return "xz";
    case TInputFormat::Zstd:
      return "zstd";
    case TInputFormat::Bzip2:
      return "bzip2";
    case TInputFormat::Lz4:
      return "lz4";
    case TInputFormat::Lzip:
      return "lzip";
    case TInputFormat::Compress:
      return "compress";
  }
  return "?";
}

bool WantsGzip(std::string_view path) { return path.ends_with(".gz"); }

struct TGzipReader::TState {
  z_stream stream{};
  bool inMember = false;  // a member has begun and not yet ended
  bool finished = false;  // a member has ended and no other begun yet
};

TGzipReader::TGzipReader() : state_(std::make_unique<TState>()) {
  if (inflateInit2(&state_->stream, GzipWindow) != Z_OK) throw std::bad_alloc();
}

TGzipReader::~TGzipReader() { inflateEnd(&state_->stream); }

TGzipReader::TStep TGzipReader::Step(std::string_view input, char* output, std::size_t room) {
  TState& state = *state_;
  TStep step;
  if (state.finished) {
    // After a member: zeros are padding, another gzip member goes on,
    // anything else is not ours to guess at.
    const std::size_t zeros = std::min(input.find_first_not_of('\0'), input.size());
    step.consumed = zeros;
    input.remove_prefix(zeros);
    if (input.empty()) return step;
    if (static_cast<unsigned char>(input[0]) != 0x1f) {
      throw TCompressedDataError("The compressed data is followed by data that is not gzip");
    }
    inflateReset(&state.stream);
    state.finished = false;
  }
  z_stream& z = state.stream;
  const uInt given = Limited(input.size());
  const uInt space = Limited(room);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = given;
  z.next_out = reinterpret_cast<Bytef*>(output);
  z.avail_out = space;
  const int status = inflate(&z, Z_NO_FLUSH);
  step.consumed += given - z.avail_in;
  step.produced = space - z.avail_out;
  if (step.consumed > 0) state.inMember = true;
  if (status == Z_STREAM_END) {
    state.inMember = false;
    state.finished = true;
  } else if (status != Z_OK && status != Z_BUF_ERROR) {
    throw TCompressedDataError(std::string("The compressed data is corrupt (") +
                               (z.msg != nullptr ? z.msg : "error " + std::to_string(status)) +
                               ")");
  }
  return step;
}

void TGzipReader::Finish() const {
  if (state_->inMember) throw TCompressedDataError("The compressed data ends too soon");
}

struct TGzipWriter::TState {
  explicit TState(std::function<void(std::string_view)> sink)
      : sink(std::move(sink)), buffer(WriterBufferBytes) {}
  std::function<void(std::string_view)> sink;
  std::vector<char> buffer;
  z_stream stream{};
};

TGzipWriter::TGzipWriter(std::function<void(std::string_view)> sink)
    : state_(std::make_unique<TState>(std::move(sink))) {
  if (deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GzipWindow, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

TGzipWriter::~TGzipWriter() { deflateEnd(&state_->stream); }

namespace {

// Runs deflate over what is in the stream, handing every full buffer on.
void Deflate(z_stream& z, std::vector<char>& buffer,
             const std::function<void(std::string_view)>& sink, int flush) {
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = Limited(buffer.size());
    const int status = deflate(&z, flush);
    const std::size_t produced = buffer.size() - z.avail_out;
    if (produced > 0) sink(std::string_view(buffer.data(), produced));
    if (status == Z_STREAM_END) return;
    if (status != Z_OK && status != Z_BUF_ERROR) throw std::runtime_error("compression failed");
    // Without a flush, done once all input is taken and there was room to spare.
    if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out > 0) return;
  }
}

}  // namespace

void TGzipWriter::Write(std::string_view bytes) {
  z_stream& z = state_->stream;
  while (!bytes.empty()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = Limited(bytes.size());
    const std::size_t taking = z.avail_in;
    Deflate(z, state_->buffer, state_->sink, Z_NO_FLUSH);
    bytes.remove_prefix(taking - z.avail_in);
  }
}

void TGzipWriter::Finish() {
  z_stream& z = state_->stream;
  z.next_in = nullptr;
  z.avail_in = 0;
  Deflate(z, state_->buffer, state_->sink, Z_FINISH);
}

}  // namespace tvk
