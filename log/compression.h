// Compressed logs: telling a compressed input by its first bytes, reading
// gzip (every member of a multi-member file, as `cat a.gz b.gz` makes), and
// writing gzip. zlib does the work. Each object is used by one thread at a
// time.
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

// Compressed data that cannot be read: corrupt, cut short, or followed by
// something that is no gzip member. what() says which, as a message's end.
class TCompressedDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TGzipReader {
 public:
  TGzipReader();
  ~TGzipReader();
  TGzipReader(const TGzipReader&) = delete;
  TGzipReader& operator=(const TGzipReader&) = delete;

  struct TStep {
    std::size_t consumed = 0;  // bytes of input used
    std::size_t produced = 0;  // bytes written to output
  };
  // Decompresses what it can of input into output (room bytes). Throws
  // TCompressedDataError for data that is not gzip.
  TStep Step(std::string_view input, char* output, std::size_t room);
  // At the end of the input: throws TCompressedDataError when the last
  // member was cut short.
  void Finish() const;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Compresses what it is given as one gzip member, handing the compressed
// bytes to sink in pieces.
class TGzipWriter {
 public:
  explicit TGzipWriter(std::function<void(std::string_view)> sink);
  ~TGzipWriter();
  TGzipWriter(const TGzipWriter&) = delete;
  TGzipWriter& operator=(const TGzipWriter&) = delete;

  void Write(std::string_view bytes);
  // Ends the member; nothing may be written after it.
  void Finish();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Whether an output of this name is to be written gzip-compressed.
bool WantsGzip(std::string_view path);

}  // namespace tvk
