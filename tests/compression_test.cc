// Every test here runs the program as a child process or captures this
// process's own streams: on Windows they are registered and skipped.
// Standard input and output as "-", and compressed logs, through the built
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "posix_test.h"
#include "tests/test_support.h"

#ifndef _WIN32
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#endif

namespace tvk {
namespace {

#ifndef _WIN32
using test::Exists;
using test::ReadFile;
using test::RunTool;
using test::TTempDir;
using test::WithCrLf;
using test::WriteFile;

// Host names: no run here makes a lookup.
const std::string Log =
    "client-a.example - - [22/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512\n"
    "no-space\n"
    "client-b.example - - [22/Dec/2026:10:00:01 +0000] \"GET /a HTTP/1.1\" 404 -\n";

// Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
// own. The buffer is sized by deflateBound, so a single call with Z_FINISH can complete the
// stream.
std::string Gzipped(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out(deflateBound(&z, text.size()), '\0');
  // zlib declares its input pointer without const but does not write through it, hence the cast.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the true compressed length; the buffer was only an upper bound.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Reads one gzip member in a single call, so the text must fit the 64 MiB buffer. This is ample
// for the few lines used here.
std::string Gunzipped(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(64 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Only Z_STREAM_END means that the trailer was reached and its checksum and length matched. The
  // check comes after inflateEnd so that throwing does not leak the decoder's state.
  if (status != Z_STREAM_END) throw std::runtime_error("not one whole gzip member");
  return out;
}

// The formats beside gzip, made and read by their own libraries alone (not
// through the program's readers and writers).
std::string Xzed(const std::string& text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  std::size_t written = 0;
  // Level 6 with CRC64 is what the xz tool uses by default. The library appends at the position
  // held in "written", which is why it starts at 0, and leaves the final length there.
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), &written,
                              out.size()) != LZMA_OK) {
    throw std::runtime_error("xz compression failed");
  }
  out.resize(written);
  return out;
}

std::string Unxzed(const std::string& data) {
  std::string out(64 << 20, '\0');
  // The decoder takes its memory limit through a pointer; the largest value means no limit.
  std::uint64_t memory = UINT64_MAX;
  std::size_t read = 0, written = 0;
  // LZMA_CONCATENATED makes the decoder accept several streams in a row and the padding between
  // them. "read" must then equal the input size, so leftover bytes fail the helper.
  if (lzma_stream_buffer_decode(&memory, LZMA_CONCATENATED, nullptr,
                                reinterpret_cast<const std::uint8_t*>(data.data()), &read,
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written,
                                out.size()) != LZMA_OK ||
      read != data.size()) {
    throw std::runtime_error("not whole xz streams");
  }
  out.resize(written);
  return out;
}

std::string Bzipped(const std::string& text) {
  // The bzip2 library asks for room of one percent more than the input plus 600 bytes, which
  // covers text that does not shrink.
  std::string out(text.size() + text.size() / 100 + 600, '\0');
  // Goes in as the room available and comes back as the bytes written, so it must be set before
  // the call.
  unsigned written = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &written, const_cast<char*>(text.data()),
                               static_cast<unsigned>(text.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(written);
  return out;
}

std::string Bunzipped(const std::string& data) {
  std::string out(64 << 20, '\0');
  unsigned written = static_cast<unsigned>(out.size());
  // The library call handles one stream, with its output length passed both ways as in Bzipped.
  if (BZ2_bzBuffToBuffDecompress(out.data(), &written, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 0, 0) != BZ_OK) {
    throw std::runtime_error("not one whole bzip2 stream");
  }
  out.resize(written);
  return out;
}

// With the content checksum, as the zstd tool writes it.
std::string Zstded(const std::string& text) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The library leaves the checksum off by default. Without it, flipped bytes in a frame's
  // literals could decode to different text with no error, and the corrupt case below relies on an
  // error.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t written =
      ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
  // The context is freed before the result is examined, so the throw below cannot leak it.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) throw std::runtime_error("zstd compression failed");
  out.resize(written);
  return out;
}

std::string Unzstded(const std::string& data) {
  std::string out(64 << 20, '\0');
  // One call decodes all the frames in the data and passes over skippable ones.
  const std::size_t written = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  // The return value is either a length or an error code, so it must be tested before it is used
  // as a size.
  if (ZSTD_isError(written)) throw std::runtime_error("not whole zstd frames");
  out.resize(written);
  return out;
}

// What a file written under this name holds, decompressed as its name says.
std::string Unpacked(const std::string& name, const std::string& data) {
  // The ending of the name alone decides. Names with other endings, such as "out.log.lz4", return
  // the bytes untouched, so that case passes only if the program wrote plain text.
  if (name.ends_with(".gz")) return Gunzipped(data);
  if (name.ends_with(".xz")) return Unxzed(data);
  if (name.ends_with(".bz2")) return Bunzipped(data);
  if (name.ends_with(".zst")) return Unzstded(data);
  return data;
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a directory
// object.
class StandardStreamsAndCompressionTest : public ::testing::Test {
 protected:
  TTempDir dir_;
};

#endif

// The body is wrapped in parentheses so that its commas do not split the macro's arguments. The
// helpers it calls are declared only outside Windows, so the macro must not compile the body
// there. A lone "-" means a standard stream, while "./-" names a file. In the last run standard
// input has no file name, so the compression has to be recognised from the bytes.
TVK_POSIX_TEST_F(StandardStreamsAndCompressionTest, DashIsStandardInputAndStandardOutput,
                 "runs the program as a child process")
({
  const test::TRunResult piped = RunTool({"-"}, {.stdinText = Log});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, WithCrLf(Log));

  WriteFile(dir_ / "access.log", Log);
  const test::TRunResult toDash = RunTool({"--stats", dir_ / "access.log", "-"});
  EXPECT_EQ(toDash.status, 0);
  EXPECT_EQ(toDash.out, WithCrLf(Log)) << "standard output carries the log and nothing else";
  EXPECT_NE(toDash.err.find("lines read: 3\r\n"), std::string::npos)
      << "messages go to standard error";
  EXPECT_FALSE(Exists(dir_ / "-"));

  WriteFile(dir_ / "-", "a-file.example - - named dash\n");
  const test::TRunResult dashFile = RunTool({"./-", "./-.out"}, {.workingDir = dir_.Path()});
  EXPECT_EQ(dashFile.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "-.out"), "a-file.example - - named dash\r\n");

  const test::TRunResult gzipPiped =
      RunTool({"-", dir_ / "piped.log"}, {.stdinText = Gzipped(Log)});
  EXPECT_EQ(gzipPiped.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "piped.log"), WithCrLf(Log)) << "a compressed pipe is read too";
});

// Standard input that is a file standing past its start is read from where
// it stands, as cat reads it: { head -n 1 >/dev/null; trunnelvaskorp - -; } < log.
TVK_POSIX_TEST_F(StandardStreamsAndCompressionTest, StandardInputIsReadFromWhereItStands,
                 "runs the program as a child process")
({
  WriteFile(dir_ / "in.log", "first.example a\nsecond.example b\nthird.example c\n");
  const test::TRunResult result =
      RunTool({"-", "-"}, {.stdinPath = dir_ / "in.log", .stdinOffset = 16});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "second.example b\r\nthird.example c\r\n");
});

// Inputs come as single streams and as two joined ones, since joined files are valid in all four
// formats and must be read to the end. The padding in two.xz is 8 and then 4 zero bytes, as xz
// padding must be a multiple of four. Byte strings with zeros in them are given an explicit
// length, because otherwise they would stop at the first zero.
TVK_POSIX_TEST_F(StandardStreamsAndCompressionTest, CompressedLogsAreReadAndWritten,
                 "runs the program as a child process")
({
  const std::string third = "client-c.example - - third\n";
  // zstd skippable frames, the first of the 16 kinds as pzstd writes one
  // first (four bytes of content), and the last (none).
  const std::string skippable("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12);
  const std::string lastSkippable("\x5f\x2a\x4d\x18\0\0\0\0", 8);
  WriteFile(dir_ / "access.log.2.gz", Gzipped(Log));
  WriteFile(dir_ / "two.gz", Gzipped(Log) + Gzipped(third));
  WriteFile(dir_ / "access.log.2.xz", Xzed(Log));
  WriteFile(dir_ / "two.xz", Xzed(Log) + std::string(8, '\0') + Xzed(third) + std::string(4, '\0'));
  WriteFile(dir_ / "access.log.2.bz2", Bzipped(Log));
  WriteFile(dir_ / "two.bz2", Bzipped(Log) + Bzipped(third));
  WriteFile(dir_ / "access.log.2.zst", Zstded(Log));
  WriteFile(dir_ / "two.zst", skippable + Zstded(Log) + lastSkippable + Zstded(third));
  WriteFile(dir_ / "plain.log", Log);
  const std::string both = WithCrLf(Log + third);
  const struct {
    std::string input;
    // The first case writes over plain.log. Later rows that read it therefore start from lines
    // already ending in "\r\n", and still expect single line ends, so moving that row changes what
    // they test.
    std::string output;
    std::string expected;
    const char* note;
  } cases[] = {
      {"access.log.2.gz", "plain.log", WithCrLf(Log), "gzip in, plain out"},
      {"access.log.2.gz", "again.log.gz", WithCrLf(Log), "gzip in, gzip out"},
      {"two.gz", "two.log", both, "two gzip members"},
      {"access.log.2.xz", "from-xz.log", WithCrLf(Log), "xz in, plain out"},
      {"two.xz", "two-xz.log", both, "two xz streams, with stream padding"},
      {"access.log.2.bz2", "from-bz2.log", WithCrLf(Log), "bzip2 in, plain out"},
      {"two.bz2", "two-bz2.log", both, "two bzip2 streams"},
      {"access.log.2.zst", "from-zst.log", WithCrLf(Log), "zstd in, plain out"},
      {"two.zst", "two-zst.log", both, "two zstd frames and skippable ones"},
      {"plain.log", "out.log.xz", WithCrLf(Log), "plain in, xz out"},
      {"plain.log", "out.log.bz2", WithCrLf(Log), "plain in, bzip2 out"},
      {"plain.log", "out.log.zst", WithCrLf(Log), "plain in, zstd out"},
      {"two.xz", "xz-to.log.zst", both, "xz in, zstd out"},
      {"two.zst", "zst-to.log.bz2", both, "zstd in, bzip2 out"},
      {"two.bz2", "bz2-to.log.gz", both, "bzip2 in, gzip out"},
      {"two.gz", "gz-to.log.xz", both, "gzip in, xz out"},
      {"plain.log", "out.log.lz4", WithCrLf(Log), "other names are written as they are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const test::TRunResult result = RunTool({dir_ / c.input, dir_ / c.output});
    EXPECT_EQ(result.status, 0) << result.out;
    // The texts are compared after unpacking, not the compressed bytes, which may differ between
    // encoders for the same text.
    EXPECT_EQ(Unpacked(c.output, ReadFile(dir_ / c.output)), c.expected);
  }
  const test::TRunResult xzPiped =
      RunTool({"-", dir_ / "piped.log"}, {.stdinText = Xzed(Log) + Xzed(third)});
  EXPECT_EQ(xzPiped.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "piped.log"), both) << "a compressed pipe of any format";
});

// Damaged, cut, trailing and unsupported input must give status 1, a message naming the file and
// the reason, and no output file.
TVK_POSIX_TEST_F(StandardStreamsAndCompressionTest, BrokenOrOtherCompressedLogsAreRefused,
                 "runs the program as a child process")
({
  const std::string gz = Gzipped(Log), xz = Xzed(Log), bz2 = Bzipped(Log), zst = Zstded(Log);
  // Bytes flipped inside the first block, past each format's header.
  const auto corrupted = [](std::string bytes, std::size_t from) {
    // XOR with a nonzero value changes every byte it touches. The range of eight bytes must lie
    // inside the data. The string is passed by value, so the whole original remains for the other
    // rows.
    for (std::size_t i = from; i < from + 8; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return bytes;
  };
  const auto cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };
  const std::string after = "plain text after it\n";
  const struct {
    std::string name;
    std::string bytes;
    // Only the beginning of the reason. Rows ending in "corrupt (" leave the detail in the
    // parentheses open, while the xz padding row and the second bzip2 stream row spell it out.
    // Three zero bytes after an xz stream are bad padding; four are valid, so the text after them
    // is what gets reported.
    std::string reason;
  } cases[] = {
      {"cut.gz", cut(gz), "The compressed data ends too soon"},
      {"corrupt.gz", corrupted(gz, 12), "The compressed data is corrupt ("},
      {"trailing.gz", gz + after, "The compressed data is followed by data that is not gzip"},
      {"cut.xz", cut(xz), "The compressed data ends too soon"},
      {"corrupt.xz", corrupted(xz, 24), "The compressed data is corrupt ("},
      {"trailing.xz", xz + after, "The compressed data is followed by data that is not xz"},
      {"trailing-zeros.xz", xz + std::string(3, '\0'),
       "The compressed data is corrupt (stream padding is not a multiple of four bytes)"},
      {"padding-then-text.xz", xz + std::string(4, '\0') + after,
       "The compressed data is followed by data that is not xz"},
      {"cut-second.xz", xz + cut(xz), "The compressed data ends too soon"},
      {"cut.bz2", cut(bz2), "The compressed data ends too soon"},
      {"corrupt.bz2", corrupted(bz2, 14), "The compressed data is corrupt ("},
      {"trailing.bz2", bz2 + after, "The compressed data is followed by data that is not bzip2"},
      {"trailing-zero.bz2", bz2 + std::string(1, '\0'),
       "The compressed data is followed by data that is not bzip2"},
      // What begins as a stream is read as one.
      {"not-a-stream.bz2", bz2 + "BZh9 - - looks like a second stream\n",
       "The compressed data is corrupt (data integrity error)"},
      {"cut.zst", cut(zst), "The compressed data ends too soon"},
      {"corrupt.zst", corrupted(zst, 10), "The compressed data is corrupt ("},
      {"trailing.zst", zst + after, "The compressed data is followed by data that is not zstd"},
      {"trailing-zero.zst", zst + std::string(1, '\0'),
       "The compressed data is followed by data that is not zstd"},
      {"cut-second.zst", zst + cut(zst), "The compressed data ends too soon"},
      {"cut-skippable.zst", std::string("\x50\x2a\x4d\x18\x04\0\0\0\0\0", 10),
       "The compressed data ends too soon"},
      {"a.log.lz4", "\x04\x22\x4d\x18\x64\x40\xa7",
       "The input is lz4-compressed; decompress it first"},
      {"a.log.lz", "LZIP\x01\x0c", "The input is lzip-compressed; decompress it first"},
      {"a.log.Z", "\x1f\x9d\x90\x31", "The input is compress-compressed; decompress it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / c.name, c.bytes);
    const std::string out = dir_ / (c.name + ".out.log");
    const test::TRunResult result = RunTool({dir_ / c.name, out});
    EXPECT_EQ(result.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The "/" binds
    // tighter than "+", so the path is joined before the message is put together. The message is
    // looked for on standard output because the log itself goes to a file here.
    EXPECT_EQ(result.out.rfind("Cannot read file \"" + dir_ / c.name + "\". " + c.reason, 0), 0u)
        << result.out;
    // Matters most for rows like trailing.gz and cut-second.xz, whose first stream is whole: text
    // was already decodable before the error, and still no output may be left behind.
    EXPECT_FALSE(Exists(out)) << "nothing is written";
  }
  WriteFile(dir_ / "BZh.log", "BZh9 - - a client whose name looks like bzip2\n");
  EXPECT_EQ(RunTool({dir_ / "BZh.log", dir_ / "out.log"}).status, 0)
      << "a text that only begins alike";
});

}  // namespace
}  // namespace tvk
