/*
 * Eight threads write their own fixed line to the console at the same time while the standard
 * streams are captured, and the captured text is then split at CRLF and counted to show that no
 * line was torn, lost or merged.
 */
#include "app/console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "posix_test.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

TVK_POSIX_TEST(ConsoleTest, LinesFromManyThreadsStayWhole,
               "captures the test process's own streams (dup2)")
({
  constexpr int Threads = 8;
  constexpr int LinesEach = 2000;
  const test::TCaptured captured = test::CaptureStandardStreams([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
      writers.emplace_back([t] {
        // Lengths differ by thread, from 48 characters for thread 0 to 139 for thread 7, so a torn
        // or merged line adds a ninth text to the set.
        const std::string line = "thread " + std::to_string(t) + std::string(40 + t * 13, '.');
        for (int i = 0; i < LinesEach; ++i) WriteConsoleLine(TConsoleStream::Output, line);
      });
    }
    for (std::thread& writer : writers) writer.join();
    FlushConsole();
  });
  std::set<std::string> seen;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < captured.out.size();) {
    const std::size_t end = captured.out.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    seen.insert(captured.out.substr(start, end - start));
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, std::size_t{Threads * LinesEach});
  EXPECT_EQ(seen.size(), std::size_t{Threads});
});

}  // namespace
}  // namespace tvk
