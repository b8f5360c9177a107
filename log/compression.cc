/*
 * Recognizes compressed data by its first bytes and converts between plain bytes and gzip, xz,
 * bzip2 and zstd through one pair of interfaces. On the reading side a shared base walks from
 * member to member, checks what lies between them and leaves the decoding to one adapter per
 * library. On the writing side each adapter feeds its library and passes every filled output
 * buffer to the caller's sink. Callers repeat Step with the unused rest of their input and call
 * Finish last; writers likewise need Finish, since their destructors only free memory and a member
 * without it has no end.
 */
#include "log/compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace tvk {
namespace {

// One value, 31, serves both inflateInit2 and deflateInit2, so the reader refuses bare zlib data
// and the writer cannot produce it.
constexpr int GzipWindow = 15 + 16;  // zlib's window bits, plus 16: gzip framing only
// 262144 bytes, which fits in a 32-bit count: Limited never cuts it, and "size minus room left" is
// exactly what a call produced.
constexpr std::size_t WriterBufferBytes = std::size_t{256} << 10;
// What xz, bzip2 and zstd themselves compress at without options.
constexpr std::uint32_t XzPreset = 6;
constexpr int Bzip2BlockSize = 9;  // of 100 kB
constexpr int ZstdLevel = 3;

// The size test comes first, so input shorter than the mark is no match rather than a comparison
// of a cut-off prefix.
bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && bytes.substr(0, mark.size()) == mark;
}

// zlib and libbz2 count in 32 bits. A longer range is cut to UINT_MAX bytes, not wrapped, so
// callers must come back for the rest.
uInt Limited(std::size_t bytes) {
  return static_cast<uInt>(std::min<std::size_t>(bytes, UINT_MAX));
}

[[noreturn]] void ThrowCorrupt(std::string_view why) {
  throw TCompressedDataError("The compressed data is corrupt (" + std::string(why) + ")");
}

// Names the expected format, because the data before this point was a good member and only what
// comes after it is foreign.
[[noreturn]] void ThrowFollowed(TInputFormat format) {
  throw TCompressedDataError("The compressed data is followed by data that is not " +
                             std::string(FormatName(format)));
}

}  // namespace

// Each test needs its whole mark, so input too short for one, an empty one included, falls through
// to Text. The longest test looks at 10 bytes, which is what FormatMarkBytes promises to be
// enough.
TInputFormat FormatOf(std::string_view firstBytes) {
  using namespace std::string_view_literals;
  if (StartsWith(firstBytes, "\x1f\x8b"sv)) return TInputFormat::Gzip;
  // The literal is split because "\xfd7" would be read as one hex escape, and the sv suffix keeps
  // the zero byte that a plain C string would end at.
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
  // This format and the two after it are recognized only to be named in a message; CanDecompress
  // says no to them.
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

// The switch has no default, so a compiler can warn when a format is added without a name; the "?"
// is reached only by a value outside the enum.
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

// Must list the same formats as the cases of MakeDecompressor, which throws for the others.
bool CanDecompress(TInputFormat format) {
  return format == TInputFormat::Gzip || format == TInputFormat::Xz ||
         format == TInputFormat::Bzip2 || format == TInputFormat::Zstd;
}

// The comparison is case-sensitive and looks at the end of the name only: "a.log.gz" gives Gzip,
// "a.GZ" and "a.gz.1" give Text.
TOutputFormat OutputFormatOf(std::string_view path) {
  if (path.ends_with(".gz")) return TOutputFormat::Gzip;
  if (path.ends_with(".xz")) return TOutputFormat::Xz;
  if (path.ends_with(".bz2")) return TOutputFormat::Bzip2;
  if (path.ends_with(".zst")) return TOutputFormat::Zstd;
  return TOutputFormat::Text;
}

namespace {

// What the formats share: a file is one member after another (gzip members,
// xz streams, bzip2 streams, zstd frames), with at most the padding the
// format allows between and after them; anything else after a member is
// refused, not guessed at.
class TMemberReader : public TDecompressor {
 public:
  explicit TMemberReader(TInputFormat format) : format_(format) {}

  // One call does at most one decoder step. Before it, if the last member has ended, the call
  // skips padding and opens the next member. Example for gzip: input of 3 zeros and then a member
  // of which the decoder takes 50 bytes returns consumed = 53. A call that finds only padding
  // consumes it and produces nothing.
  TStep Step(std::string_view input, char* output, std::size_t room) final {
    TStep step;
    if (betweenMembers_) {
      if (PaddedWithZeros()) {
        // find_first_not_of gives npos when the input is all zeros; min turns that into "all of
        // it".
        const std::size_t zeros = std::min(input.find_first_not_of('\0'), input.size());
        step.consumed = zeros;
        // Summed over calls, since a run of zeros may be split between two pieces of input.
        padding_ += zeros;
        input.remove_prefix(zeros);
      }
      // The next member is not opened until a byte of it is there, so a file that ends here still
      // counts as ended between members.
      if (input.empty()) return step;
      // Foreign data is reported as such before the padding's length is judged.
      if (!MayStartMember(static_cast<unsigned char>(input[0]))) ThrowFollowed(format_);
      CheckPadding(padding_);
      StartMember();
      betweenMembers_ = false;
      laterMember_ = true;
      padding_ = 0;
    }
    const TMemberStep member = StepMember(input, output, room);
    // Added, not assigned: consumed may already hold the padding skipped above.
    step.consumed += member.consumed;
    step.produced = member.produced;
    // Set only once the decoder has taken a byte. Completely empty input therefore passes Finish,
    // and ThrowNotAMember can tell a failure in a member's first step from one further in.
    if (member.consumed > 0) inMember_ = true;
    if (member.ended) {
      inMember_ = false;
      betweenMembers_ = true;
    }
    return step;
  }

  // Padding is checked here as well, because zeros at the very end are followed by no member whose
  // start would check them.
  void Finish() const final {
    if (inMember_) throw TCompressedDataError("The compressed data ends too soon");
    CheckPadding(padding_);
  }

 protected:
  struct TMemberStep {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool ended = false;  // the member has ended and all of it is written
  };
  // May take less than all of the input and fill less than the room; it reports both, and Step's
  // caller offers the rest again.
  virtual TMemberStep StepMember(std::string_view input, char* output, std::size_t room) = 0;
  // Makes the decoder ready for a member that begins after another.
  virtual void StartMember() = 0;
  // Judges by one byte because a piece of input may hold no more than that; the decoder itself
  // checks the rest of the mark.
  virtual bool MayStartMember(unsigned char first) const = 0;
  virtual bool PaddedWithZeros() const { return false; }
  virtual void CheckPadding(std::uint64_t /*zeros*/) const {}

  // Throws for data the decoder cannot take at a member's start: a later
  // member that is none.
  [[noreturn]] void ThrowNotAMember(std::string_view why) const {
    // inMember_ is still false only while the first step of a member is running, as Step sets it
    // after StepMember returns. If an earlier piece already gave the decoder some of the header,
    // the error is reported as corruption instead.
    if (laterMember_ && !inMember_) ThrowFollowed(format_);
    ThrowCorrupt(why);
  }

 private:
  const TInputFormat format_;
  bool inMember_ = false;        // a member has begun and not yet ended
  bool betweenMembers_ = false;  // a member has ended and no other begun yet
  bool laterMember_ = false;     // the member being read is not the first
  std::uint64_t padding_ = 0;    // zeros since the last member
};

}  // namespace

// gzip: zeros after a member are padding, as gzip itself takes them.
struct TGzipReader::TState : TMemberReader {
  TState() : TMemberReader(TInputFormat::Gzip) {
    // A throw here skips the destructor, so inflateEnd runs only for a stream that was set up.
    if (inflateInit2(&stream, GzipWindow) != Z_OK) throw std::bad_alloc();
  }
  ~TState() override { inflateEnd(&stream); }
  // A copy would share the decoder's memory and free it twice.
  TState(const TState&) = delete;
  TState& operator=(const TState&) = delete;

  TMemberStep StepMember(std::string_view input, char* output, std::size_t room) override {
    z_stream& z = stream;
    const uInt given = Limited(input.size());
    const uInt space = Limited(room);
    // zlib's next_in is not const by default, but inflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = given;
    z.next_out = reinterpret_cast<Bytef*>(output);
    z.avail_out = space;
    const int status = inflate(&z, Z_NO_FLUSH);
    // What was offered less what zlib left is what was used. The offers are the limited counts,
    // not input.size() and room, which may be larger.
    TMemberStep step{given - z.avail_in, space - z.avail_out, status == Z_STREAM_END};
    // Z_BUF_ERROR means only that nothing could move with this input and room; the next call may
    // bring more of either.
    if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) {
      ThrowCorrupt(z.msg != nullptr ? std::string(z.msg) : "error " + std::to_string(status));
    }
    return step;
  }
  // Keeps the memory and the gzip framing from inflateInit2 and forgets only the ended member.
  void StartMember() override { inflateReset(&stream); }
  bool MayStartMember(unsigned char first) const override { return first == 0x1f; }
  bool PaddedWithZeros() const override { return true; }

  // Zeroed, so that zlib finds null allocator pointers and uses its own allocator.
  z_stream stream{};
};

TGzipReader::TGzipReader() : state_(std::make_unique<TState>()) {}
// Defined here because unique_ptr can delete a TState only where the type is complete.
TGzipReader::~TGzipReader() = default;

TGzipReader::TStep TGzipReader::Step(std::string_view input, char* output, std::size_t room) {
  return state_->Step(input, output, room);
}

void TGzipReader::Finish() const { state_->Finish(); }

namespace {

std::string_view XzErrorText(lzma_ret status) {
  switch (status) {
    case LZMA_FORMAT_ERROR:
      return "not the xz format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "data error";
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return "out of memory";
    default:
      return "error";
  }
}

// xz: streams one after another, as xz reads them; the stream padding
// between and after them is zeros in fours.
class TXzReader final : public TMemberReader {
 public:
  // StartMember also does the first setup. That works because stream_ already holds
  // LZMA_STREAM_INIT, on which the lzma_end inside does nothing.
  TXzReader() : TMemberReader(TInputFormat::Xz) { StartMember(); }
  ~TXzReader() override { lzma_end(&stream_); }
  TXzReader(const TXzReader&) = delete;
  TXzReader& operator=(const TXzReader&) = delete;

 private:
  TMemberStep StepMember(std::string_view input, char* output, std::size_t room) override {
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream_.avail_in = input.size();
    stream_.next_out = reinterpret_cast<std::uint8_t*>(output);
    stream_.avail_out = room;
    // The decoder is made without the flag for concatenated streams, so it stops at the end of
    // each one and the base class handles padding and the next stream.
    const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
    TMemberStep step{input.size() - stream_.avail_in, room - stream_.avail_out,
                     status == LZMA_STREAM_END};
    // A wrong header is bad data at the start of the file, but foreign data after a good stream,
    // so the base class picks the message.
    if (status == LZMA_FORMAT_ERROR) ThrowNotAMember(XzErrorText(status));
    // LZMA_BUF_ERROR, like zlib's, says that no progress was possible and is not a failure.
    if (status != LZMA_OK && status != LZMA_BUF_ERROR && status != LZMA_STREAM_END) {
      ThrowCorrupt(XzErrorText(status));
    }
    return step;
  }
  void StartMember() override {
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    // No memory limit, as xz has none by default: the stream's own header
    // says what its dictionary needs.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, 0) != LZMA_OK) throw std::bad_alloc();
  }
  bool MayStartMember(unsigned char first) const override { return first == 0xfd; }
  bool PaddedWithZeros() const override { return true; }
  // Called before a following stream and at the end of the input: 8 zeros pass, 6 leave a
  // remainder of 2 and throw.
  void CheckPadding(std::uint64_t zeros) const override {
    if (zeros % 4 != 0) ThrowCorrupt("stream padding is not a multiple of four bytes");
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::string_view Bzip2ErrorText(int status) {
  switch (status) {
    case BZ_DATA_ERROR:
      return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "not the bzip2 format";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return "error";
  }
}

// bzip2: streams one after another, as bzip2 and pbzip2 write them; no
// padding.
class TBzip2Reader final : public TMemberReader {
 public:
  TBzip2Reader() : TMemberReader(TInputFormat::Bzip2) { Init(); }
  ~TBzip2Reader() override { BZ2_bzDecompressEnd(&stream_); }
  TBzip2Reader(const TBzip2Reader&) = delete;
  TBzip2Reader& operator=(const TBzip2Reader&) = delete;

 private:
  void Init() {
    // Clears the old stream's fields and leaves the allocator pointers null, for which libbz2 uses
    // malloc and free.
    stream_ = {};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  TMemberStep StepMember(std::string_view input, char* output, std::size_t room) override {
    const unsigned given = Limited(input.size());
    const unsigned space = Limited(room);
    stream_.next_in = const_cast<char*>(input.data());
    stream_.avail_in = given;
    stream_.next_out = output;
    stream_.avail_out = space;
    const int status = BZ2_bzDecompress(&stream_);
    TMemberStep step{given - stream_.avail_in, space - stream_.avail_out, status == BZ_STREAM_END};
    if (status == BZ_DATA_ERROR_MAGIC) ThrowNotAMember(Bzip2ErrorText(status));
    // libbz2 answers BZ_OK when it lacks input or room, so there is no separate "no progress"
    // status to let through.
    if (status != BZ_OK && status != BZ_STREAM_END) ThrowCorrupt(Bzip2ErrorText(status));
    return step;
  }
  void StartMember() override {
    // libbz2 has no reset, so the ended decoder is freed before Init clears the pointer to it.
    BZ2_bzDecompressEnd(&stream_);
    Init();
  }
  bool MayStartMember(unsigned char first) const override { return first == 'B'; }

  bz_stream stream_{};
};

// zstd: frames one after another, skippable ones among them, as zstd reads
// them; no padding. The window is limited as zstd limits it by default
// (128 MiB), so a frame cannot ask for gigabytes.
class TZstdReader final : public TMemberReader {
 public:
  TZstdReader() : TMemberReader(TInputFormat::Zstd), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
  }
  ~TZstdReader() override { ZSTD_freeDCtx(context_); }
  TZstdReader(const TZstdReader&) = delete;
  TZstdReader& operator=(const TZstdReader&) = delete;

 private:
  TMemberStep StepMember(std::string_view input, char* output, std::size_t room) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output, room, 0};
    const std::size_t status = ZSTD_decompressStream(context_, &out, &in);
    if (ZSTD_isError(status)) {
      // This code means that the bytes do not begin a frame, which after an earlier frame is
      // foreign data rather than corruption.
      if (ZSTD_getErrorCode(status) == ZSTD_error_prefix_unknown) {
        ThrowNotAMember(ZSTD_getErrorName(status));
      }
      ThrowCorrupt(ZSTD_getErrorName(status));
    }
    // Zero means that the frame is decoded and fully written out; other values are only a hint of
    // how much input to give next.
    return {in.pos, out.pos, status == 0};
  }
  // Drops the progress within a frame and keeps the context with its parameters.
  void StartMember() override { ZSTD_DCtx_reset(context_, ZSTD_reset_session_only); }
  bool MayStartMember(unsigned char first) const override {
    // 0x28 begins an ordinary frame; 0x50 to 0x5F is the low byte of a skippable one, as in
    // FormatOf.
    return first == 0x28 || (first & 0xF0) == 0x50;
  }

  ZSTD_DCtx* context_;
};

}  // namespace

std::unique_ptr<TDecompressor> MakeDecompressor(TInputFormat format) {
  switch (format) {
    case TInputFormat::Gzip:
      return std::make_unique<TGzipReader>();
    case TInputFormat::Xz:
      return std::make_unique<TXzReader>();
    case TInputFormat::Bzip2:
      return std::make_unique<TBzip2Reader>();
    case TInputFormat::Zstd:
      return std::make_unique<TZstdReader>();
    default:
      throw std::invalid_argument("no decompressor for " + std::string(FormatName(format)));
  }
}

namespace {

[[noreturn]] void ThrowCompressionFailed() { throw std::runtime_error("compression failed"); }

// The output buffer every compressor fills and hands to its sink.
class TCompressedBuffer {
 public:
  explicit TCompressedBuffer(TCompressedSink sink)
      : sink_(std::move(sink)), buffer_(WriterBufferBytes) {}
  char* Data() { return buffer_.data(); }
  std::size_t Size() const { return buffer_.size(); }
  // Skips empty pieces, since an encoder often takes input without giving output yet. The view is
  // good only during the sink's call: the next round overwrites the buffer.
  void Hand(std::size_t produced) {
    if (produced > 0) sink_(std::string_view(buffer_.data(), produced));
  }

 private:
  TCompressedSink sink_;
  std::vector<char> buffer_;
};

}  // namespace

struct TGzipWriter::TState {
  explicit TState(TCompressedSink sink) : out(std::move(sink)) {}
  TCompressedBuffer out;
  z_stream stream{};
};

TGzipWriter::TGzipWriter(TCompressedSink sink) : state_(std::make_unique<TState>(std::move(sink))) {
  if (deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GzipWindow, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    // The destructor does not run after this throw, so deflateEnd is not called on a stream that
    // was never set up; state_ still frees its memory.
    throw std::bad_alloc();
  }
}

TGzipWriter::~TGzipWriter() { deflateEnd(&state_->stream); }

namespace {

// Runs deflate over what is in the stream, handing every full buffer on.
void Deflate(z_stream& z, TCompressedBuffer& out, int flush) {
  // Every round starts with an empty buffer. With Z_FINISH the loop ends only at Z_STREAM_END,
  // however many buffers the tail takes.
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.Data());
    z.avail_out = Limited(out.Size());
    const int status = deflate(&z, flush);
    out.Hand(out.Size() - z.avail_out);
    if (status == Z_STREAM_END) return;
    // Z_BUF_ERROR comes up when the round before took the last input and exactly filled the
    // buffer: one more round finds nothing to do, leaves room to spare and returns below.
    if (status != Z_OK && status != Z_BUF_ERROR) ThrowCompressionFailed();
    // Without a flush, done once all input is taken and there was room to spare.
    if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out > 0) return;
  }
}

}  // namespace

void TGzipWriter::Write(std::string_view bytes) {
  z_stream& z = state_->stream;
  while (!bytes.empty()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    // A range over UINT_MAX goes in several rounds: 5368709120 bytes are taken as 4294967295 and
    // then 1073741825.
    z.avail_in = Limited(bytes.size());
    const std::size_t taking = z.avail_in;
    Deflate(z, state_->out, Z_NO_FLUSH);
    bytes.remove_prefix(taking - z.avail_in);
  }
}

// Without any Write before it, this still gives a complete gzip member, one that holds no bytes.
void TGzipWriter::Finish() {
  z_stream& z = state_->stream;
  z.next_in = nullptr;
  z.avail_in = 0;
  Deflate(z, state_->out, Z_FINISH);
}

namespace {

// One xz stream with CRC64 checks, as xz writes.
class TXzWriter final : public TCompressor {
 public:
  explicit TXzWriter(TCompressedSink sink) : out_(std::move(sink)) {
    if (lzma_easy_encoder(&stream_, XzPreset, LZMA_CHECK_CRC64) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~TXzWriter() override { lzma_end(&stream_); }
  TXzWriter(const TXzWriter&) = delete;
  TXzWriter& operator=(const TXzWriter&) = delete;

  void Write(std::string_view bytes) override {
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // liblzma counts in size_t, so the whole range is set at once and needs no cutting.
    stream_.avail_in = bytes.size();
    while (stream_.avail_in > 0) Code(LZMA_RUN);
  }
  void Finish() override {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    // The tail may need more than one buffer; Code throws on failure, so the loop cannot spin on
    // an error.
    while (Code(LZMA_FINISH) != LZMA_STREAM_END) {
    }
  }

 private:
  // One encoder call into an empty buffer, handed on at once. The input stays in stream_ between
  // calls, so the callers loop on its fields or on the returned status.
  lzma_ret Code(lzma_action action) {
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out_.Data());
    stream_.avail_out = out_.Size();
    const lzma_ret status = lzma_code(&stream_, action);
    out_.Hand(out_.Size() - stream_.avail_out);
    if (status != LZMA_OK && status != LZMA_STREAM_END) ThrowCompressionFailed();
    return status;
  }

  TCompressedBuffer out_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// One bzip2 stream, in blocks of 900 kB; libbz2 gathers a block before compressing it, so many
// calls hand nothing to the sink.
class TBzip2Writer final : public TCompressor {
 public:
  explicit TBzip2Writer(TCompressedSink sink) : out_(std::move(sink)) {
    if (BZ2_bzCompressInit(&stream_, Bzip2BlockSize, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  ~TBzip2Writer() override { BZ2_bzCompressEnd(&stream_); }
  TBzip2Writer(const TBzip2Writer&) = delete;
  TBzip2Writer& operator=(const TBzip2Writer&) = delete;

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const unsigned taking = Limited(bytes.size());
      stream_.next_in = const_cast<char*>(bytes.data());
      stream_.avail_in = taking;
      while (stream_.avail_in > 0) Compress(BZ_RUN);
      // The loop above ends only when libbz2 has taken all of this part, so it can be dropped
      // whole.
      bytes.remove_prefix(taking);
    }
  }
  void Finish() override {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    while (Compress(BZ_FINISH) != BZ_STREAM_END) {
    }
  }

 private:
  int Compress(int action) {
    stream_.next_out = out_.Data();
    stream_.avail_out = Limited(out_.Size());
    const int status = BZ2_bzCompress(&stream_, action);
    out_.Hand(out_.Size() - stream_.avail_out);
    // The three good statuses are: input taken, ending with more to write, and stream ended.
    // Finish repeats on the second and stops at the third.
    if (status != BZ_RUN_OK && status != BZ_FINISH_OK && status != BZ_STREAM_END) {
      ThrowCompressionFailed();
    }
    return status;
  }

  TCompressedBuffer out_;
  bz_stream stream_{};
};

// One zstd frame with its content checksum, as zstd writes.
class TZstdWriter final : public TCompressor {
 public:
  explicit TZstdWriter(TCompressedSink sink) : out_(std::move(sink)), context_(ZSTD_createCCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, ZstdLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1))) {
      // Freed by hand, because the destructor does not run when the constructor throws.
      ZSTD_freeCCtx(context_);
      ThrowCompressionFailed();
    }
  }
  ~TZstdWriter() override { ZSTD_freeCCtx(context_); }
  TZstdWriter(const TZstdWriter&) = delete;
  TZstdWriter& operator=(const TZstdWriter&) = delete;

  void Write(std::string_view bytes) override {
    // zstd moves in.pos forward as it takes input, so the same object goes into each call until
    // all is taken.
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) Compress(in, ZSTD_e_continue);
  }
  void Finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    // Anything but 0 means that compressed bytes are still held back for lack of room, so the
    // frame's end is not yet written.
    while (Compress(in, ZSTD_e_end) != 0) {
    }
  }

 private:
  // What zstd still holds to write; 0 once a frame is ended.
  std::size_t Compress(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    ZSTD_outBuffer out{out_.Data(), out_.Size(), 0};
    const std::size_t left = ZSTD_compressStream2(context_, &out, &in, directive);
    out_.Hand(out.pos);
    if (ZSTD_isError(left)) ThrowCompressionFailed();
    return left;
  }

  TCompressedBuffer out_;
  ZSTD_CCtx* context_;
};

}  // namespace

std::unique_ptr<TCompressor> MakeCompressor(TOutputFormat format, TCompressedSink sink) {
  switch (format) {
    case TOutputFormat::Gzip:
      return std::make_unique<TGzipWriter>(std::move(sink));
    case TOutputFormat::Xz:
      return std::make_unique<TXzWriter>(std::move(sink));
    case TOutputFormat::Bzip2:
      return std::make_unique<TBzip2Writer>(std::move(sink));
    case TOutputFormat::Zstd:
      return std::make_unique<TZstdWriter>(std::move(sink));
    // Plain text needs no compressor, so callers must deal with it before coming here. Listing it
    // instead of a default lets a compiler warn about a format added later.
    case TOutputFormat::Text:
      break;
  }
  throw std::invalid_argument("no compressor for plain text");
}

}  // namespace tvk
