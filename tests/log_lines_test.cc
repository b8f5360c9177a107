#include "log/log_lines.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/run_error.h"
#include "log/address_table.h"
#include "log/compression.h"
#include "log/log_passes.h"
#include "posix_test.h"
#include "tests/reference_rewrite.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Both passes with no lookups: the lines as the tool writes them.
std::string TextOf(TLogLines& lines) {
  const TAddressTable table = BuildAddressTable(lines);
  std::string out;
  RewriteLines(lines, table, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

std::string TextOf(TLogLines&& lines) { return TextOf(lines); }

std::vector<std::string> LinesOf(const std::string& text, const TBlockOptions& options = {}) {
  const std::string written = TextOf(TLogLines::FromText(text, options));
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find("\r\n", at);
    lines.push_back(written.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

[[maybe_unused]] std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "(no failure)";
}

std::string NumberedLines(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "192.0.2." + std::to_string(i % 200) + " line " + std::to_string(i) + "\n";
  return text;
}

// Every kind of break, with the break falling across block bounds too.
TEST(LogLinesTest, SplitsAtEveryKindOfLineBreak) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::vector<std::string> lines;
    const char* note;
  } cases[] = {
      {"", {}, "empty file gives no lines"},
      {"a\nb\nc\n", {"a", "b", "c"}, "LF only"},
      {"a\nb", {"a", "b"}, "last line without a break"},
      {"x\r\n\r\n", {"x", ""}, "CR LF CR LF: x and one empty line"},
      {"x\n\ry", {"x", "", "y"}, "LF CR: a line and an empty one"},
      {"ab\rcd\r\n", {"ab", "cd"}, "a lone CR splits a line"},
      {"\n", {""}, "a lone break is one empty line"},
      {"\r", {""}, "a lone CR is one empty line"},
      {"\n\n", {"", ""}, "two breaks, two empty lines"},
      {"a\0b\n\0\n"s, {"a\0b"s, "\0"s}, "NUL is ordinary content"},
      {"a\tb c\n", {"a\tb c"}, "tabs and spaces are content"},
      {"ab\r\r\ncd", {"ab", "", "cd"}, "CR, then CR LF"},
  };
  for (const auto& c : cases) {
    for (const std::size_t bytes : {2, 3, 4, 1 << 20}) {
      for (const bool inOrder : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.note << ", " << bytes << " bytes a block"
                                        << (inOrder ? ", in order" : ""));
        TBlockOptions options{bytes, 2};
        options.readInOrder = inOrder;
        EXPECT_EQ(LinesOf(c.text, options), c.lines);
      }
    }
  }
}

TEST(LogLinesTest, CountsLinesAndWritesEveryOneWithCrLf) {
  TLogLines lines = TLogLines::FromText("a\nb\nc\n");
  EXPECT_EQ(TextOf(lines), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(lines.Count(), 3u);
  EXPECT_EQ(TextOf(TLogLines::FromText("a\r\nb")), "a\r\nb\r\n");
  EXPECT_EQ(TextOf(TLogLines::FromText("")), "");
}

TEST(LogLinesTest, LongLinesAndManyBlocksSurviveWhole) {
  // Lines around the block size and far beyond it, so lines cross blocks.
  std::string text;
  for (const std::size_t length :
       {std::size_t{10}, std::size_t{1} << 20, (std::size_t{1} << 20) - 1, std::size_t{3} << 20,
        std::size_t{5}}) {
    text += std::string(length, static_cast<char>('a' + length % 26)) + "\n";
  }
  text += NumberedLines(2 << 20);
  std::size_t blocks = 0;
  std::string written;
  TLogLines lines = TLogLines::FromText(text);
  const TAddressTable table = BuildAddressTable(lines);
  RewriteLines(lines, table, [&](std::string_view chunk) {
    ++blocks;
    written.append(chunk);
  });
  EXPECT_TRUE(written == test::WithCrLf(text));
  EXPECT_GT(blocks, 3u);
}

// The sources the tool reads: a file at offsets, a compressed file
// (gzip, xz, bzip2, zstd) decompressed for each pass; all give the same
// lines.
TEST(LogLinesTest, EverySourceGivesTheSameLinesTwice) {
  TTempDir dir;
  const std::string text = NumberedLines(300000);
  WriteFile(dir / "in.log", text);
  const std::vector<std::string> names = {"in.log", "in.log.gz", "in.log.xz", "in.log.bz2",
                                          "in.log.zst"};
  for (const std::string& name : names) {
    const TOutputFormat format = OutputFormatOf(name);
    if (format == TOutputFormat::Text) continue;
    std::string compressed;
    const std::unique_ptr<TCompressor> compressor =
        MakeCompressor(format, [&compressed](std::string_view bytes) { compressed.append(bytes); });
    compressor->Write(text);
    compressor->Finish();
    WriteFile(dir / name, compressed);
  }
  const std::string expected = test::ReferenceRewrite(text);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TLogLines lines(TLogSource::Open(dir / name), {4096, 3});
    EXPECT_TRUE(test::RewriteNamingEveryOtherRow(lines) == expected);
  }
}

// Every compressed source, read in pieces smaller than a line and at an
// offset near its end, gives every byte of the text.
TEST(LogLinesTest, CompressedSourcesGiveEveryByteToSmallReads) {
  TTempDir dir;
  const std::string text = NumberedLines(20000);
  for (const std::string name : {"in.log.gz", "in.log.xz", "in.log.bz2", "in.log.zst"}) {
    SCOPED_TRACE(name);
    std::string compressed;
    const std::unique_ptr<TCompressor> compressor = MakeCompressor(
        OutputFormatOf(name), [&compressed](std::string_view bytes) { compressed.append(bytes); });
    compressor->Write(text);
    compressor->Finish();
    WriteFile(dir / name, compressed);
    const std::unique_ptr<TLogSource> source = TLogSource::Open(dir / name);
    for (int reading = 0; reading < 2; ++reading) {
      source->Rewind();
      std::string got;
      char piece[333];
      for (std::size_t n; (n = source->Read(piece, sizeof piece)) > 0;) got.append(piece, n);
      EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size();
    }
    std::string tail(100, '\0');
    tail.resize(source->ReadAt(tail.data(), tail.size(), text.size() - 50));
    EXPECT_EQ(tail, text.substr(text.size() - 50));
  }
}

TVK_POSIX_TEST(LogLinesTest, LoadReadsToEndOfFileWhateverTheSizeSays, "reads a FIFO and /proc")
({
  // A pipe has no size at all; a sysfs file and /proc files (below) report
  // a size that is not theirs.
  TTempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big(3 << 20, 'x');
  big += "\nlast";
  std::thread writer([&] { WriteFile(fifo, big); });
  TLogLines piped = LoadLogLines(fifo);
  const std::string written = TextOf(piped);
  writer.join();
  EXPECT_EQ(piped.Count(), 2u);
  EXPECT_TRUE(written == std::string(3 << 20, 'x') + "\r\nlast\r\n");

  // A sysfs file says 4096 bytes and gives a few: read as a stream, not
  // taken for a file shortened while it was read.
  const std::string sysfs = "/sys/devices/system/cpu/online";
  if (std::filesystem::exists(sysfs)) {
    EXPECT_EQ(std::filesystem::file_size(sysfs), 4096u) << "the case this is for";
    EXPECT_EQ(TextOf(LoadLogLines(sysfs)), test::WithCrLf(ReadFile(sysfs)));
  }

  // /proc files report size 0 but have content.
  TVK_REQUIRE_PROC();
  TLogLines status = LoadLogLines("/proc/self/status");
  EXPECT_EQ(TextOf(status).rfind("Name:", 0), 0u);
  EXPECT_GT(status.Count(), 3u);
});

// A pipe is kept for the second pass: in memory up to the budget, the rest
// in a scratch file in TMPDIR that no one else can open and that is gone
// afterwards.
TVK_POSIX_TEST(LogLinesTest, APipePastTheBudgetGoesOnInAScratchFile, "a FIFO")
({
  TTempDir dir;
  TTempDir scratch;
  const test::TEnvironmentVariable tmpdir("TMPDIR", scratch.Path());
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = NumberedLines(2 << 20);
  std::thread writer([&] { WriteFile(fifo, text); });
  TLogLines lines(TLogSource::Open(fifo, {.memoryBytes = 64 << 10}), {8192, 3});
  const std::string written = test::RewriteNamingEveryOtherRow(lines);
  writer.join();
  EXPECT_TRUE(written == test::ReferenceRewrite(text));
  EXPECT_TRUE(scratch.Names().empty()) << "the scratch file has no name";
});

// A temporary folder that would be left with less than 1 GiB or a tenth
// of its size free fails the run with its name; nothing else: an endless
// input does not fill a shared disk.
TVK_POSIX_TEST(LogLinesTest, AFullTemporaryFolderIsNamed,
               "a full file system in a private mount namespace")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  const std::string margin =
      "No space left on device: the copy leaves at least 1 GiB and 10 % of the folder's disk free";
  const struct {
    std::size_t tmpfsBytes;
    std::size_t pipeBytes;
    bool fails;
    const char* note;
  } cases[] = {
      {1 << 20, 4 << 20, true, "a small disk"},
      {(std::size_t{1} << 30) + (8 << 20), 16 << 20, true, "8 MiB above the margin, 16 MiB piped"},
      {(std::size_t{1} << 30) + (32 << 20), 16 << 20, false, "32 MiB above it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    TTempDir dir;
    const std::string report =
        test::RunInPrivateSystem({.tmpfsAt = dir.Path(), .tmpfsBytes = c.tmpfsBytes}, [&] {
          const test::TEnvironmentVariable tmpdir("TMPDIR", dir.Path());
          std::signal(SIGPIPE, SIG_IGN);  // the writer goes on after the reader gave up
          int fds[2];
          if (pipe(fds) != 0) return std::string("no pipe");
          std::thread writer([&] {
            const std::string text = NumberedLines(c.pipeBytes);
            for (std::size_t at = 0; at < text.size();) {
              const ssize_t written = write(fds[1], text.data() + at, text.size() - at);
              if (written <= 0) break;
              at += static_cast<std::size_t>(written);
            }
            close(fds[1]);
          });
          const int saved = dup(0);
          dup2(fds[0], 0);
          close(fds[0]);
          std::string message = MessageOf([] {
            TLogLines lines(TLogSource::Open("-", {.memoryBytes = 64 << 10}));
            BuildAddressTable(lines);
          });
          dup2(saved, 0);
          close(saved);
          writer.join();
          return message;
        });
    EXPECT_EQ(report, c.fails ? "Cannot read file \"-\". Cannot write its copy in the temporary "
                                "folder \"" +
                                    dir.Path() + "\". " + margin
                              : "(no failure)");
  }
});

// Between the passes the file is shortened, replaced, rewritten in place
// or appended to; only the last leaves the run's bytes as they were.
TVK_POSIX_TEST(LogLinesTest, ALogThatChangesBetweenThePassesFailsTheRun,
               "POSIX file times and renames")
({
  const std::string text = NumberedLines(100000);
  const std::string changed = "Cannot read file \"%s\". The log changed while it was read (%s)";
  const struct {
    const char* note;
    std::function<void(const std::string&)> change;
    std::string why;  // empty: the run goes on
  } cases[] = {
      {"shortened",
       [&](const std::string& path) { std::filesystem::resize_file(path, text.size() / 2); },
       "it was shortened"},
      {"replaced",
       [&](const std::string& path) {
         WriteFile(path + ".new", text);
         std::filesystem::rename(path + ".new", path);
       },
       "another file took its name"},
      {"written over",
       [&](const std::string& path) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         std::string other = text;
         other[0] = '9';
         WriteFile(path, other);
       },
       "it was written over"},
      {"written over with a longer log",
       [&](const std::string& path) {
         WriteFile(path, NumberedLines(text.size() + 4096).substr(7));
       },
       "it was written over"},
      {"cut, then written past its old size",
       [&](const std::string& path) {
         std::filesystem::resize_file(path, 0);
         std::string other = text;
         other[other.size() / 2] = '#';
         WriteFile(path, other + "203.0.113.1 late\n");
       },
       "it was written over"},
      {"the same bytes written again, and more",
       [&](const std::string& path) { WriteFile(path, text + "203.0.113.1 late\n"); }, ""},
      {"appended", [&](const std::string& path) { test::AppendFile(path, "203.0.113.1 late\n"); },
       ""},
  };
  for (const auto& c : cases) {
    for (const bool inOrder : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.note << (inOrder ? ", read in order" : ", at offsets"));
      TTempDir dir;
      const std::string path = dir / "in.log";
      WriteFile(path, text);
      TLogLines lines(TLogSource::Open(path), {.blockBytes = 8192, .readInOrder = inOrder});
      const TAddressTable table = BuildAddressTable(lines);
      c.change(path);
      std::string out;
      const std::string message = MessageOf([&] {
        RewriteLines(lines, table, [&out](std::string_view chunk) { out.append(chunk); });
      });
      if (c.why.empty()) {
        EXPECT_EQ(message, "(no failure)");
        EXPECT_TRUE(out == test::WithCrLf(text)) << "appended lines are not part of the run";
      } else {
        EXPECT_EQ(message, "Cannot read file \"" + path +
                               "\". The log changed while it was read (" + c.why + ")");
      }
    }
  }
});

// Rewritten in place, a log that grew meanwhile (a server appending) is not
// replaced: the file keeps every byte, the new ones too. One that did not
// grow is replaced.
TVK_POSIX_TEST(LogLinesTest, ALogRewrittenInPlaceThatGrewIsNotReplaced,
               "the file is open while it is replaced")
({
  const std::string text = "192.0.2.1 a\n192.0.2.2 b\n";
  for (const bool grows : {true, false}) {
    SCOPED_TRACE(grows ? "grew" : "did not grow");
    TTempDir dir;
    const std::string path = dir / "access.log";
    WriteFile(path, text);
    TLogLines lines = LoadLogLines(path);
    const TAddressTable table = BuildAddressTable(lines);
    if (grows) test::AppendFile(path, "192.0.2.3 late\n");
    const std::string message = MessageOf([&] { SaveLogLines(lines, table, path); });
    if (grows) {
      EXPECT_EQ(message,
                "Cannot read file \"" + path + "\". The log grew while it was read; not replaced");
      EXPECT_EQ(ReadFile(path), text + "192.0.2.3 late\n");
    } else {
      EXPECT_EQ(message, "(no failure)");
      EXPECT_EQ(ReadFile(path), test::WithCrLf(text));
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"access.log"});
  }
});

TVK_POSIX_TEST(LogLinesTest, FailuresNameTheFullPathAndTheCause,
               "the messages hold POSIX paths and texts (/proc/self/mem, /dev/full)")
({
  TTempDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(
      MessageOf([] { LoadLogLines("no-such-dir-tvk/access.log"); }),
      "Cannot open file \"" + cwd + "/no-such-dir-tvk/access.log\". No such file or directory");

  TLogLines lines = TLogLines::FromText("a\n");
  const TAddressTable table = BuildAddressTable(lines);
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, table, dir / "missing/out.log"); }),
            "Cannot create file \"" + dir.Path() + "/missing/out.log\". No such file or directory");
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, table, dir.Path()); }),
            "Cannot create file \"" + dir.Path() + "\". Is a directory");
  // The file and the system's reason, a compressed output's too (through a
  // link, whose name says which).
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, table, "/dev/full"); }),
            "Stream write error in file \"/dev/full\". No space left on device");
  for (const std::string name : {"full.log.gz", "full.log.xz", "full.log.bz2", "full.log.zst"}) {
    ASSERT_EQ(symlink("/dev/full", (dir / name).c_str()), 0);
    EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, table, dir / name); }),
              "Stream write error in file \"" + dir / name + "\". No space left on device");
    std::filesystem::remove(dir / name);
  }
  EXPECT_TRUE(dir.Names().empty());

  TVK_REQUIRE_PROC();
  // Reading address 0 of our own memory fails with EIO, even for root.
  EXPECT_EQ(MessageOf([] { LoadLogLines("/proc/self/mem"); }),
            "Cannot read file \"/proc/self/mem\". Input/output error");
});

TEST(LogLinesTest, RealLogsPassThroughByteForByte) {
  TVK_REQUIRE_REAL_LOGS();
  for (const auto& entry : std::filesystem::directory_iterator(test::RealLogsFolder())) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().string());
    const std::string original = ReadFile(entry.path().string());
    EXPECT_TRUE(TextOf(LoadLogLines(entry.path().string())) == test::WithCrLf(original));
  }
}

}  // namespace
}  // namespace tvk
