// Compressed logs: telling a compressed input by its first bytes, reading
// gzip, xz, bzip2 and zstd (every member, stream or frame of a file made of
// several, as `cat a.gz b.gz` makes), and writing each of them as the
// output's name asks. zlib, liblzma, libbz2 and libzstd do the work. Each
// object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvk {

enum class TInputFormat { Text, Gzip, Xz, Zstd, Bzip2, Lz4, Lzip, Compress };

// Bytes enough to tell the formats apart.
constexpr std::size_t FormatMarkBytes = 10;

// The format the first bytes of an input mark; Text for anything else.
TInputFormat FormatOf(std::string_view firstBytes);

// The name of a compressed format, for messages ("xz").
std::string_view FormatName(TInputFormat format);

// Whether this program decompresses the format (gzip, xz, bzip2, zstd).
bool CanDecompress(TInputFormat format);

// Compressed data that cannot be read: corrupt, cut short, or followed by
// something that is not of its format. what() says which, as a message's
// end.
class TCompressedDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decompresses one input, members one after another, each followed only by
// the padding its format allows.
class TDecompressor {
 public:
  virtual ~TDecompressor() = default;

  struct TStep {
    std::size_t consumed = 0;  // bytes of input used
    std::size_t produced = 0;  // bytes written to output
  };
  // Decompresses what it can of input into output (room bytes); with no
  // input, what it still holds. Throws TCompressedDataError for data that
  // is not of its format.
  virtual TStep Step(std::string_view input, char* output, std::size_t room) = 0;
  // At the end of the input, once Step gives no more: throws
  // TCompressedDataError when the last member was cut short.
  virtual void Finish() const = 0;
};

// A decompressor for a format CanDecompress accepts.
std::unique_ptr<TDecompressor> MakeDecompressor(TInputFormat format);

class TGzipReader : public TDecompressor {
 public:
  TGzipReader();
  ~TGzipReader() override;
  TGzipReader(const TGzipReader&) = delete;
  TGzipReader& operator=(const TGzipReader&) = delete;

  TStep Step(std::string_view input, char* output, std::size_t room) override;
  void Finish() const override;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Compresses what it is given as one member (stream, frame) of its format,
// handing the compressed bytes to a sink in pieces. An exception from the
// sink goes through Write and Finish.
class TCompressor {
 public:
  virtual ~TCompressor() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Ends the member; nothing may be written after it.
  virtual void Finish() = 0;
};

using TCompressedSink = std::function<void(std::string_view)>;

class TGzipWriter : public TCompressor {
 public:
  explicit TGzipWriter(TCompressedSink sink);
  ~TGzipWriter() override;
  TGzipWriter(const TGzipWriter&) = delete;
  TGzipWriter& operator=(const TGzipWriter&) = delete;

  void Write(std::string_view bytes) override;
  void Finish() override;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

enum class TOutputFormat { Text, Gzip, Xz, Bzip2, Zstd };

// The format an output of this name is written in: by its last extension,
// ".gz", ".xz", ".bz2" or ".zst"; Text for any other.
TOutputFormat OutputFormatOf(std::string_view path);

// A compressor writing format (not Text) to sink, at the level its own
// command-line tool takes by default.
std::unique_ptr<TCompressor> MakeCompressor(TOutputFormat format, TCompressedSink sink);

}  // namespace tvk
