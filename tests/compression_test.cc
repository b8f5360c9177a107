// Every test here runs the program as a child process or captures this
// process's own streams: on Windows they are registered and skipped.
#ifndef _WIN32
// Standard input and output as "-", and compressed logs, through the built
// program.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>

#include "tests/test_support.h"

namespace tvk {
namespace {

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

std::string Gzipped(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
  if (status != Z_STREAM_END) throw std::runtime_error("not one whole gzip member");
  return out;
}

class StandardStreamsAndCompressionTest : public ::testing::Test {
 protected:
  TTempDir dir_;
};

TEST_F(StandardStreamsAndCompressionTest, DashIsStandardInputAndStandardOutput) {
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
}

// Standard input that is a file standing past its start is read from where
// it stands, as cat reads it: { head -n 1 >/dev/null; trunnelvaskorp - -; } < log.
TEST_F(StandardStreamsAndCompressionTest, StandardInputIsReadFromWhereItStands) {
  WriteFile(dir_ / "in.log", "first.example a\nsecond.example b\nthird.example c\n");
  const test::TRunResult result =
      RunTool({"-", "-"}, {.stdinPath = dir_ / "in.log", .stdinOffset = 16});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "second.example b\r\nthird.example c\r\n");
}

TEST_F(StandardStreamsAndCompressionTest, GzipLogsAreReadAndWritten) {
  WriteFile(dir_ / "access.log.2.gz", Gzipped(Log));
  WriteFile(dir_ / "two.gz", Gzipped(Log) + Gzipped("client-c.example - - third\n"));
  const struct {
    std::string input;
    std::string output;
    std::string expected;
    const char* note;
  } cases[] = {
      {"access.log.2.gz", "plain.log", WithCrLf(Log), "gzip in, plain out"},
      {"access.log.2.gz", "again.log.gz", WithCrLf(Log), "gzip in, gzip out"},
      {"two.gz", "two.log", WithCrLf(Log + "client-c.example - - third\n"), "two members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const test::TRunResult result = RunTool({dir_ / c.input, dir_ / c.output});
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string written = ReadFile(dir_ / c.output);
    EXPECT_EQ(c.output.ends_with(".gz") ? Gunzipped(written) : written, c.expected);
  }
}

TEST_F(StandardStreamsAndCompressionTest, BrokenOrOtherCompressedLogsAreRefused) {
  const std::string whole = Gzipped(Log);
  std::string corrupt = whole;
  for (std::size_t i = 12; i < 20; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  const struct {
    std::string name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"cut.gz", whole.substr(0, whole.size() / 2), "The compressed data ends too soon"},
      {"corrupt.gz", corrupt, "The compressed data is corrupt ("},
      {"trailing.gz", whole + "plain text after it\n",
       "The compressed data is followed by data that is not gzip"},
      {"a.log.xz",
       std::string("\xfd"
                   "7zXZ\0\0\4\xe6\xd6\xb4",
                   12),
       "The input is xz-compressed; decompress it first"},
      {"a.log.zst", "\x28\xb5\x2f\xfd\x24\x10\x81\0\0\0",
       "The input is zstd-compressed; decompress it first"},
      {"a.log.bz2", "BZh91AY&SY\x01\x02", "The input is bzip2-compressed; decompress it first"},
      {"pzstd.zst", std::string("\x50\x2a\x4d\x18\x04\0\0\0\0\0", 10),
       "The input is zstd-compressed; decompress it first"},
      {"last-skippable.zst", std::string("\x5f\x2a\x4d\x18\x00\0\0\0", 8),
       "The input is zstd-compressed; decompress it first"},
      {"a.log.lz4", "\x04\x22\x4d\x18\x64\x40\xa7",
       "The input is lz4-compressed; decompress it first"},
      {"a.log.lz", "LZIP\x01\x0c", "The input is lzip-compressed; decompress it first"},
      {"a.log.Z", "\x1f\x9d\x90\x31", "The input is compress-compressed; decompress it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / c.name, c.bytes);
    const test::TRunResult result = RunTool({dir_ / c.name, dir_ / "out.log"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.rfind("Cannot read file \"" + dir_ / c.name + "\". " + c.reason, 0), 0u)
        << result.out;
    EXPECT_FALSE(Exists(dir_ / "out.log")) << "nothing is written";
  }
  WriteFile(dir_ / "BZh.log", "BZh9 - - a client whose name looks like bzip2\n");
  EXPECT_EQ(RunTool({dir_ / "BZh.log", dir_ / "out.log"}).status, 0)
      << "a text that only begins alike";
}

}  // namespace
}  // namespace tvk
#else
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace tvk {
namespace {

constexpr const char* PosixOnly = "runs the program as a child process";

TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, DashIsStandardInputAndStandardOutput,
                       PosixOnly)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, StandardInputIsReadFromWhereItStands,
                       PosixOnly)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, GzipLogsAreReadAndWritten, PosixOnly)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, BrokenOrOtherCompressedLogsAreRefused,
                       PosixOnly)

}  // namespace
}  // namespace tvk
#endif
