#include "log/log_lines.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "base/run_error.h"
#include "log/input_file.h"
#include "tests/reference_rewrite.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

std::vector<std::string> LinesOf(const TLogLines& lines) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < lines.Count(); ++i) result.push_back(lines.Line(i));
  return result;
}

std::string TextOf(const TLogLines& lines) {
  std::string text;
  lines.WriteText([&text](std::string_view chunk) { text.append(chunk); });
  return text;
}

[[maybe_unused]] std::string MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "(no failure)";
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(LinesOf(TLogLines::FromText(c.text)), c.lines);
  }
}

TEST(LogLinesTest, WritesEveryLineWithCrLf) {
  EXPECT_EQ(TextOf(TLogLines::FromText("a\nb\nc\n")), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(TextOf(TLogLines::FromText("a\r\nb")), "a\r\nb\r\n");
  EXPECT_EQ(TextOf(TLogLines::FromText("")), "");
}

TEST(LogLinesTest, HeadReplacesTheStartOfOneLineOnly) {
  TLogLines lines = TLogLines::FromText("192.0.2.1 - a\nno-space\n192.0.2.1 - b\n");
  TMappedArray<std::int32_t> headOfLine;
  headOfLine.ResizeZeroed(3);
  headOfLine[0] = 1;
  lines.SetHeads({{"host.example", {}, 9}}, std::move(headOfLine));
  EXPECT_EQ(TextOf(lines), "host.example - a\r\nno-space\r\n192.0.2.1 - b\r\n");
}

TEST(LogLinesTest, LongLinesAndManyChunksSurviveWhole) {
  // Lines around the chunk size and far beyond it, so pieces cross chunk ends.
  std::string text;
  std::string expected;
  for (const std::size_t length :
       {std::size_t{10}, std::size_t{1} << 20, (std::size_t{1} << 20) - 1, std::size_t{3} << 20,
        std::size_t{5}}) {
    const std::string line(length, static_cast<char>('a' + length % 26));
    text += line + "\n";
    expected += line + "\r\n";
  }
  for (int i = 0; i < 100000; ++i) {
    text += "198.51.100.7 line " + std::to_string(i) + "\n";
    expected += "198.51.100.7 line " + std::to_string(i) + "\r\n";
  }
  std::size_t pieces = 0;
  std::string written;
  TLogLines::FromText(text).WriteText([&](std::string_view chunk) {
    ++pieces;
    written.append(chunk);
  });
  EXPECT_EQ(written, expected);
  EXPECT_GT(pieces, 3u);
}

// Split in pieces on threads, a text must give the lines it gives whole:
// each tricky run of breaks lands on the cut between pieces at every offset.
TEST(LogLinesTest, TextsSplitInPiecesAsWhole) {
  const std::string filler = std::string(9, 'f') + "\n";
  std::string half;
  while (half.size() < 400) half += filler;
  for (const std::size_t pieces : {2, 3, 7}) {
    for (int shift = -4; shift <= 4; ++shift) {
      SCOPED_TRACE(testing::Message() << pieces << " pieces, shift " << shift);
      std::string text = half + half;
      const std::size_t at = text.size() / pieces - 3;
      text.replace(at + static_cast<std::size_t>(shift), 8, "\r\n\r\r\n\n\rX");
      EXPECT_EQ(LinesOf(TLogLines::FromText(text, pieces)), test::SplitLines(text));
    }
  }
  EXPECT_EQ(LinesOf(TLogLines::FromText("a\nb", 8)), (std::vector<std::string>{"a", "b"}))
      << "more pieces than lines";
}

TEST(LogLinesTest, FilesReadInPiecesAreWhole) {
  TTempDir dir;
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "192.0.2.1 line " + std::to_string(i) + "\n";
  WriteFile(dir / "in.log", text);
  for (const std::size_t pieces : {1, 2, 5, 16}) {
    SCOPED_TRACE(pieces);
    const TInputText input = ReadInputFile(dir / "in.log", pieces);
    EXPECT_TRUE(std::string_view(input.buffer.Data(), input.length) == text);
  }
}

#ifndef _WIN32
TEST(LogLinesTest, LoadReadsToEndOfFileWhateverTheSizeSays) {
  // /proc files report size 0 but have content; a pipe has no size at all.
  const TLogLines status = LoadLogLines("/proc/self/status");
  ASSERT_GT(status.Count(), 3u);
  EXPECT_EQ(status.Line(0).rfind("Name:", 0), 0u);

  TTempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big(3 << 20, 'x');
  big += "\nlast";
  std::thread writer([&] { WriteFile(fifo, big); });
  const TLogLines piped = LoadLogLines(fifo);
  writer.join();
  ASSERT_EQ(piped.Count(), 2u);
  EXPECT_EQ(piped.Tail(0).size(), std::size_t{3} << 20);
  EXPECT_EQ(piped.Line(1), "last");
}

// An input without end must fail once memory runs short, not take it all.
TEST(LogLinesTest, AnEndlessInputFailsAsAReadError) {
#ifdef TVK_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  TTempDir dir;
  const test::TRunResult result =
      test::RunTool({"/dev/zero", dir / "out.log"}, {.addressSpaceLimit = std::size_t{768} << 20});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Cannot read file \"/dev/zero\". Cannot allocate memory\r\n");
  EXPECT_TRUE(dir.Names().empty());
}

TEST(LogLinesTest, FailuresNameTheFullPathAndTheCause) {
  TTempDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(
      MessageOf([] { LoadLogLines("no-such-dir-tvk/access.log"); }),
      "Cannot open file \"" + cwd + "/no-such-dir-tvk/access.log\". No such file or directory");
  // Reading address 0 of our own memory fails with EIO, even for root.
  EXPECT_EQ(MessageOf([] { LoadLogLines("/proc/self/mem"); }),
            "Cannot read file \"/proc/self/mem\". Input/output error");

  const TLogLines lines = TLogLines::FromText("a\n");
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, dir / "missing/out.log"); }),
            "Cannot create file \"" + dir.Path() + "/missing/out.log\". No such file or directory");
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, dir.Path()); }),
            "Cannot create file \"" + dir.Path() + "\". Is a directory");
  EXPECT_EQ(MessageOf([&] { SaveLogLines(lines, "/dev/full"); }), "Stream write error");
  EXPECT_TRUE(dir.Names().empty());
}

#else
TVK_SKIPPED_ON_WINDOWS(LogLinesTest, LoadReadsToEndOfFileWhateverTheSizeSays, "reads a FIFO and /proc")
TVK_SKIPPED_ON_WINDOWS(LogLinesTest, AnEndlessInputFailsAsAReadError, "runs the program as a child process")
TVK_SKIPPED_ON_WINDOWS(LogLinesTest, FailuresNameTheFullPathAndTheCause, "the messages hold POSIX paths and texts (/proc/self/mem, /dev/full)")
#endif

TEST(LogLinesTest, RealLogsPassThroughByteForByte) {
  TVK_REQUIRE_REAL_LOGS();
  for (const auto& entry : std::filesystem::directory_iterator(test::RealLogsFolder())) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().string());
    const std::string original = ReadFile(entry.path().string());
    EXPECT_EQ(TextOf(LoadLogLines(entry.path().string())), test::WithCrLf(original));
  }
}

}  // namespace
}  // namespace tvk
