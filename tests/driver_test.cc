// Every test here runs the program as a child process or captures this
// process's own streams: on Windows they are registered and skipped.
#include "app/driver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/console.h"
#include "base/run_error.h"
#include "log/compression.h"
#include "posix_test.h"
#include "tests/test_support.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace tvk {
namespace {

#ifndef _WIN32
#ifdef TVK_SANITIZED
// The two tests that measure or limit memory read this flag and skip themselves. Being a constant
// in both branches, it keeps their code compiled in every POSIX build, whichever value it has.
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

using test::Exists;
using test::ReadFile;
using test::RunTool;
using test::TTempDir;
using test::WithCrLf;
using test::WriteFile;

// Compared whole, byte for byte, with what the tool prints, so a change to an option's help text
// or to a default must be made here as well. The text opens with an empty line, which means that
// its first line alone tells nothing: tests compare the full text.
const std::string Usage =
    "\r\n"
    "    +--------------------------------+\r\n"
    "    |   Trunnelvaskorp version 1.0   |\r\n"
    "    | https://trunnelvaskorp.example |\r\n"
    "    +--------------------------------+\r\n"
    "\r\n"
    "IP -> DNS in a CLF Web server log file\r\n"
    "\r\n"
    "Usage: trunnelvaskorp <input log> <output log>\r\n"
    "\r\n"
    "trunnelvaskorp [options] <input log> [<output log>]\r\n"
    "\r\n"
    "  --lookups N        at most N lookups at once, 1 to 1024 (default 30)\r\n"
    "  --fast             no fixed pauses: a lookup starts as soon as a slot is free\r\n"
    "  --drain SECONDS    wait at most SECONDS after the last start, 0 to 3600 (default 60)\r\n"
    "  --max-qps N        at most N queries started a second (--fast or --dns), 1 to 1000000 "
    "(default no bound)\r\n"
    "  --cache FILE       keep lookup results in FILE between runs\r\n"
    "  --cache-days D     cached names count for D days, 1 to 3650 (default 7)\r\n"
    "  --verify           use a name only if its own addresses include the client's\r\n"
    "  --refused FILE     with --verify: write each refused ADDRESS NAME to FILE\r\n"
    "  --stats            print a summary of the run at its end\r\n"
    "  --field N          the client is the N-th field of a line, 1 to 16 (default 1)\r\n"
    "  --forwarded        take the first address of a forwarded-for list as the client\r\n"
    "  --skip-private     never look up private, loopback or link-local addresses\r\n"
    "  --keep-address     keep the client field; add the name (or -) as a last field\r\n"
    "  --lf               end the log's lines with LF alone, not CR LF\r\n"
    "  --dns              ask DNS directly, --lookups up to 10000 (implies --fast)\r\n"
    "  --dns-server LIST  ask the servers ADDR[:PORT],... of LIST (implies --dns)\r\n"
    "  --timeout SECONDS  a DNS query's first try waits SECONDS, later ones twice the last, none "
    "over 30, "
    "0.1 to 60 (default the system's)\r\n"
    "  --retries N        tries of a DNS query after its first, 0 to 10 (default the system's)\r\n"
    "  --quiet            show no progress (failures and warnings still)\r\n"
    "  --progress STYLE   lines, or bar: one line redrawn on a terminal (default lines)\r\n"
    "  --addresses-only   write the log's distinct client addresses, one a line; no lookups\r\n"
    "  --address-list     the input is addresses, one a line: resolve them into --cache\r\n"
    "  --offline          no DNS query: names only from --cache, whatever their age\r\n"
    "  --follow           resolve a live log as it grows, line by line (needs --fast or --dns)\r\n"
    "  --from-start       with --follow, read a file from its start rather than its end\r\n"
    "  --max-delay SECONDS  with --follow, write each line at most SECONDS after its read, 0.05 "
    "to 60 (default 1)\r\n"
    "  --version          print the version and end\r\n"
    "  --help             print this text and end (also -h)\r\n"
    "\r\n"
    "- as the input is standard input; no output log, or -, is standard output.\r\n"
    "A gzip, xz, bzip2 or zstd input is decompressed; an output log named *.gz,\r\n"
    "*.xz, *.bz2 or *.zst is compressed so.\r\n"
    "Exit status: 0 log written (or text shown), 1 run failed, 2 bad command line.\r\n";
// The second line of a failed start, then an empty line. It is printed on the same stream as the
// NoFile line, which comes first, so the tests join the two strings before they compare.
const std::string Invalid = "Invalid file name for input log\r\n\r\n";
// The line before Invalid: the full path looked for and the system's reason.
std::string NoFile(const std::string& fullPath, const std::string& reason) {
  // The path goes between the quotes as it is. An empty path is allowed and gives a message with
  // nothing between them, which is what the lone bracket arguments below expect.
  return "Cannot open file \"" + fullPath + "\". " + reason + "\r\n";
}
// The system's own text for ENOENT. The tests compare such texts literally, so they need a C
// library and a locale that word them this way.
const std::string NoSuchFile = "No such file or directory";
// Host names rather than addresses: the runs below make no lookups at all.
const std::string Log =
    "client-a.example - - [x] \"GET /\" 200 1\nno-space\nclient-b.example - - y";

// "<digits> (<digits>)"
bool IsProgressLine(const std::string& line) {
  // Gives the index of the first character at or after from that is no digit, or from itself when
  // there is none to skip. The cast matters: isdigit is undefined for a negative char, and a
  // stream may hold any byte.
  const auto digits = [&line](std::size_t from) {
    std::size_t to = from;
    while (to < line.size() && std::isdigit(static_cast<unsigned char>(line[to]))) ++to;
    return to;
  };
  // For "12 (3)" space is 2, the two characters there are " (", and the second count is scanned
  // from 4, so close is 5. That is past 4, and 5 + 1 is the line's size 6, with ')' at 5: a
  // progress line.
  const std::size_t space = digits(0);
  // A line with no leading digit ends here, the empty line too. When the line is digits alone,
  // space equals its size; compare accepts that position, sees an empty piece and finds it
  // unequal, so nothing is read past the end.
  if (space == 0 || line.compare(space, 2, " (") != 0) return false;
  const std::size_t close = digits(space + 2);
  // Both counts need at least one digit, and the bracket must be the last character. The size is
  // tested before line[close] is read, so "12 (3" is turned down without an index at the end, and
  // "12 (3) x" because text follows.
  return close > space + 2 && close + 1 == line.size() && line[close] == ')';
}

// The stream without its progress lines, whose counts depend on timing.
std::string WithoutProgress(const std::string& stream) {
  // Collects the lines that are kept, with their line breaks, in their order. The result can
  // therefore be compared exactly with an expected stream, and an unexpected message is not lost
  // with the progress lines.
  std::string rest;
  for (std::size_t start = 0; start < stream.size();) {
    std::size_t end = stream.find("\r\n", start);
    // The end is moved past the CR LF so that the break stays with its line and the next search
    // starts on fresh text. Without a further CR LF the rest of the stream is the last piece, and
    // the loop ends after it.
    end = end == std::string::npos ? stream.size() : end + 2;
    const std::string line = stream.substr(start, end - start);
    // The cut takes off the CR LF for the check alone. A last piece without a break loses two real
    // characters there, so an unfinished "12 (3)" is checked as "12 (" and stays in the result.
    // For a piece of one character the subtraction wraps to a huge count, and substr then takes
    // the whole piece.
    if (!IsProgressLine(line.substr(0, line.size() - 2))) rest += line;
    start = end;
  }
  return rest;
}

// GoogleTest builds a new fixture for each test, so every test has a directory and an input file
// of its own, and may rewrite or replace the input without an effect on the others.
class DriverTest : public ::testing::Test {
 protected:
  // The default input has three lines: a full one, one without any space and one that ends the
  // file without a line break. Tests that need other content write over it in their own body.
  void SetUp() override { WriteFile(input_, Log); }
  TTempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration, whatever order a constructor might list them in.
  const std::string input_ = dir_ / "access.log";
};

#endif

// Each row is one run of the tool with its exact status and streams. Without an output name
// messages go to standard error and with one to standard output, which is why the same missing
// input is expected on different streams. No row may leave an out.log behind, as the check after
// the loop shows.
TVK_POSIX_TEST_F(DriverTest, StartUpDecisions,
                 "runs the program as a child process or captures its own streams")
({
  const struct {
    // The arguments after the program's name. In the row that starts with an empty one the real
    // input follows it, so the expected usage text shows that what comes after an empty argument
    // is not read as an input.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* note;
  } cases[] = {
      {{}, 0, Usage, "", "no argument"},
      {{"", input_}, 0, Usage, "", "an empty argument ends the list"},
      {{"?"}, 0, Usage, "", "question mark"},
      {{"/?"}, 0, Usage, "", "slash form"},
      {{"-?", input_}, 0, Usage, "", "dash form, with an output"},
      {{"x?.log"}, 0, Usage, "", "question mark inside a name"},
      {{"-h"}, 0, Usage, "", "-h"},
      {{"--help"}, 0, Usage, "", "--help"},
      {{"<"}, 1, "", NoFile("", NoSuchFile) + Invalid, "< alone"},
      {{">"}, 1, "", NoFile("", NoSuchFile) + Invalid, "> alone"},
      {{"<>"}, 1, "", NoFile("", NoSuchFile) + Invalid, "<> leaves an empty name"},
      {{dir_.Path()}, 1, "", NoFile(dir_.Path(), "Is a directory") + Invalid, "a directory"},
      {{dir_ / "none.log"},
       1,
       "",
       NoFile(dir_ / "none.log", NoSuchFile) + Invalid,
       "a name that names nothing"},
      {{dir_ / "none.log", dir_ / "out.log"},
       1,
       NoFile(dir_ / "none.log", NoSuchFile) + Invalid,
       "",
       "with an output, on standard output"},
      {{std::string("<").append(dir_ / "none/in.log>")},
       1,
       "",
       NoFile(dir_ / "none/in.log", NoSuchFile) + Invalid,
       "in a folder that is not there, brackets off"},
      {{input_ + "/x.log"},
       1,
       "",
       NoFile(input_ + "/x.log", "Not a directory") + Invalid,
       "a file taken for a folder"},
      {{std::string("<").append(input_).append(">")}, 0, WithCrLf(Log), "", "both brackets"},
      {{std::string("<").append(input_)}, 0, WithCrLf(Log), "", "opening bracket"},
      {{input_ + ">"}, 0, WithCrLf(Log), "", "closing bracket"},
  };
  for (const auto& c : cases) {
    // Adds the row's note to any failure inside the loop; without it all rows would fail at the
    // same lines with nothing to tell them apart.
    SCOPED_TRACE(c.note);
    const test::TRunResult result = RunTool(c.args);
    EXPECT_EQ(result.status, c.status);
    // Compared without a filter: in the good runs here standard output carries the log, so a stray
    // progress line in it must fail the test. Standard error does hold progress lines in those
    // runs and is filtered below.
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(WithoutProgress(result.err), c.err);
  }
  EXPECT_FALSE(Exists(dir_ / "out.log"));
});

#ifndef _WIN32
// The first line of a stream, without its line break.
std::string FirstLine(const std::string& stream) { return stream.substr(0, stream.find("\r\n")); }
#endif

// What the driver does with the parser's verdict (the parser's own table is
// in options_test.cc): the usage, the version, an error with its pointer to
// --help and status 2, the checks that need the files, and good runs.
TVK_POSIX_TEST_F(DriverTest, OptionsGoodAndBad,
                 "runs the program as a child process or captures its own streams")
({
  const std::string TryHelp = "Try 'trunnelvaskorp --help' for more information.\r\n";
  WriteFile(dir_ / "--odd-name.log", Log);
  const struct {
    std::vector<std::string> args;
    // Also selects the checks in the loop: 2 asks for an exact error text and an empty standard
    // output, while 0 asks for the usage text or the first line of the output.
    int status;
    std::string out;  // the first line of standard output
    std::string err;  // the first line of standard error; then TryHelp when status is 2
    const char* note;
  } cases[] = {
      {{"--version"}, 0, "trunnelvaskorp 1.0", "", "the version"},
      {{"--help", "--bogus"}, 0, "", "", "help before anything else"},
      {{"--fast", "?"}, 0, "", "", "a question mark after options"},
      {{"--bogus", "access.log"}, 2, "", "trunnelvaskorp: unknown option --bogus", "unknown"},
      {{"access.log", "-h"},
       2,
       "",
       "trunnelvaskorp: option -h after the input log; options come first",
       "a short option after the input is no output name"},
      {{"--cache", "access.log", "access.log"},
       2,
       "",
       "trunnelvaskorp: option --cache names the input log",
       "the cache would overwrite the input"},
      {{"--cache", "-", "access.log"},
       2,
       "",
       "trunnelvaskorp: option --cache needs a file, not standard input or output (-)",
       "the cache would read standard input and write ./-"},
      {{"--cache", "./out.log", "access.log", "out.log"},
       2,
       "",
       "trunnelvaskorp: option --cache names the output log",
       "the cache would overwrite the output"},
      {{"--verify", "--refused", "access.log", "access.log"},
       2,
       "",
       "trunnelvaskorp: option --refused names the input log",
       "the refused names would overwrite the input"},
      {{"--verify", "--refused", "./out.log", "access.log", "out.log"},
       2,
       "",
       "trunnelvaskorp: option --refused names the output log",
       "the refused names would overwrite the output"},
      {{"--verify", "--refused", "-", "access.log"},
       2,
       "",
       "trunnelvaskorp: option --refused needs a file, not standard input or output (-)",
       "the refused names would mix with the log on standard output"},
      {{"--verify", "--cache", "c.txt", "--refused", "c.txt", "access.log"},
       2,
       "",
       "trunnelvaskorp: option --refused names the cache",
       "the refused names would overwrite the cache"},
      {{"--verify", "--stats", "--cache", "c.txt", "access.log"},
       0,
       "client-a.example - - [x] \"GET /\" 200 1",
       "lines read: 3",
       "cache, verify and stats"},
      {{"--", "--odd-name.log"},
       0,
       "client-a.example - - [x] \"GET /\" 200 1",
       "",
       "-- ends the options"},
      {{"--lookups", "1024", "--drain=0", "--fast", "access.log"},
       0,
       "client-a.example - - [x] \"GET /\" 200 1",
       "",
       "good options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // Running inside the temporary directory gives the relative names their meaning: access.log is
    // the fixture's input, and "./out.log" and "out.log" are two spellings of one file, which the
    // checks on overwriting have to notice.
    const test::TRunResult result = RunTool(c.args, {.workingDir = dir_.Path()});
    EXPECT_EQ(result.status, c.status);
    // The progress lines are dropped before the first line is taken. Otherwise the row with
    // --stats could see a count there, depending on timing, in place of "lines read: 3".
    EXPECT_EQ(FirstLine(WithoutProgress(result.err)), c.err);
    if (c.status == 2) {
      // The first line alone would let extra messages pass, so for a bad command line the whole
      // stream is compared, unfiltered: the error, the pointer to --help and nothing else, not
      // even a progress line.
      EXPECT_EQ(result.err, c.err + "\r\n" + TryHelp);
      EXPECT_EQ(result.out, "");
    } else {
      // An empty expected output in a row with status 0 stands for the whole usage text. Comparing
      // first lines would be too weak there, since the usage begins with an empty line and so
      // would match any output that does the same.
      EXPECT_EQ(c.out.empty() ? result.out : FirstLine(result.out), c.out.empty() ? Usage : c.out);
    }
  }
});

// A short option the tool does not know is a usage error before the input
// as after it, never the input's name; a file of such a name is still read
// as ./-v or after --. A relative input that names nothing is named in full.
TVK_POSIX_TEST_F(DriverTest, UnknownShortOptionsAreUsageErrorsAndNamesAreShownInFull,
                 "runs the program as a child process or captures its own streams")
({
  const std::string TryHelp = "Try 'trunnelvaskorp --help' for more information.\r\n";
  WriteFile(dir_ / "-v", Log);
  const std::string here = std::filesystem::canonical(dir_.Path()).string();
  const struct {
    // The directory sub is never made, yet "sub/../nosuch.log" has to be reported as nosuch.log in
    // the working directory: the path is brought into its plain form without the folder having to
    // exist.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* note;
  } cases[] = {
      {{"-v", "access.log"},
       2,
       "",
       "trunnelvaskorp: unknown option -v (a file of that name: ./-v or -- -v)\r\n" + TryHelp,
       "a short option before the input"},
      {{"-vx"},
       2,
       "",
       "trunnelvaskorp: unknown option -vx (a file of that name: ./-vx or -- -vx)\r\n" + TryHelp,
       "alone, and longer"},
      {{"./-v"}, 0, WithCrLf(Log), "", "the file -v by a path"},
      {{"--", "-v"}, 0, WithCrLf(Log), "", "the file -v after --"},
      {{"nosuch.log"},
       1,
       "",
       NoFile(here + "/nosuch.log", NoSuchFile) + Invalid,
       "a relative name"},
      {{"sub/../nosuch.log", "out.log"},
       1,
       NoFile(here + "/nosuch.log", NoSuchFile) + Invalid,
       "",
       "in its plain form, on standard output with an output named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The file named -v lies in this directory, so the rows with "./-v" and "-- -v" can read it,
    // while a plain "-v" must end in an error although a file of that name is there.
    const test::TRunResult result = RunTool(c.args, {.workingDir = dir_.Path()});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    // The missing input is expected by its full path, built on the canonical form of the temporary
    // directory. Using the directory's path as given could fail on a system where that path leads
    // through a symbolic link.
    EXPECT_EQ(WithoutProgress(result.err), c.err);
  }
  EXPECT_FALSE(Exists(dir_ / "out.log"));
});

// The cache as the file standard output writes (the log would be lost) or
// as the pipe it writes (the run would wait for itself).
TVK_POSIX_TEST_F(DriverTest, ACacheThatIsAStandardStreamIsRefused,
                 "runs the program as a child process or captures its own streams")
({
  const test::TRunResult same =
      RunTool({"--cache", dir_ / "same.txt", input_}, {.stdoutPath = dir_ / "same.txt"});
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(FirstLine(same.err),
            "trunnelvaskorp: option --cache names the file standard output writes");
  // /dev/stdout and /dev/stdin lead through /proc/self/fd.
  TVK_REQUIRE_PROC();
  const test::TRunResult piped =
      RunTool({"--cache", "/dev/stdout", input_}, {.closedStdoutPipe = true});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(FirstLine(piped.err),
            "trunnelvaskorp: option --cache names the file standard output writes");
  const test::TRunResult input = RunTool({"--cache", "/dev/stdin", input_}, {.stdinText = "x"});
  EXPECT_EQ(input.status, 2);
  EXPECT_EQ(FirstLine(input.err),
            "trunnelvaskorp: option --cache names the file standard input reads");
});

// The input is given by its full path and the output by a relative name, so the output must appear
// in the working directory. The two dashes hold for every argument after them, not just for the
// input: without them a dash after the input is taken for a misplaced option.
TVK_POSIX_TEST_F(DriverTest, AfterTwoDashesAnOutputMayBeginWithThem,
                 "runs the program as a child process or captures its own streams")
({
  const test::TRunResult result = RunTool({"--", input_, "--out.log"}, {.workingDir = dir_.Path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "--out.log"), WithCrLf(Log));
});

// Brackets are taken off an input's name but are part of an output's, so the file looked for
// really is called "<out.log>". Progress belongs on standard output here because an output is
// named, hence standard error is compared unfiltered and must be empty.
TVK_POSIX_TEST_F(DriverTest, OutputPathGetsTheLogAndLaterArgumentsAreIgnored,
                 "runs the program as a child process or captures its own streams")
({
  const test::TRunResult result =
      RunTool({input_, "<out.log>", "ignored"}, {.workingDir = dir_.Path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(WithoutProgress(result.out), "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(ReadFile(dir_ / "<out.log>"), WithCrLf(Log)) << "the output name is used as given";
  EXPECT_FALSE(Exists(dir_ / "ignored"));
});

// The log must be complete under its old name after the run, which reads and writes the same path.
// The listing at the end allows no second file, so whatever the run may have made on the way has
// to be gone by then.
TVK_POSIX_TEST_F(DriverTest, OutputMayNameTheInput,
                 "runs the program as a child process or captures its own streams")
({
  EXPECT_EQ(RunTool({input_, input_}).status, 0);
  EXPECT_EQ(ReadFile(input_), WithCrLf(Log));
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"access.log"});
});

// No line break is made up for a log without lines, on either way out. With an output file
// standard output is compared unfiltered, so an empty log must give no progress line either.
TVK_POSIX_TEST_F(DriverTest, EmptyInputGivesEmptyOutput,
                 "runs the program as a child process or captures its own streams")
({
  WriteFile(input_, "");
  const test::TRunResult printed = RunTool({input_});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(RunTool({input_, dir_ / "out.log"}).out, "");
  EXPECT_EQ(ReadFile(dir_ / "out.log"), "");
});

// Covers an input that cannot be opened, an output that cannot be made and one that opens but
// cannot be written. The listing at the end shows that no partial output stays behind; the socket
// is still in it because close does not remove the file that bind made.
TVK_POSIX_TEST_F(DriverTest, FailedRunsReportOnTheMessageStreamAndExitOne,
                 "runs the program as a child process or captures its own streams")
({
  const sockaddr_un address = [&] {
    // The braces set the whole structure to zero, and this is what ends the path: string::copy
    // writes no terminator, and it is held to one byte less than the array so that the last zero
    // survives.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir_ / "socket";
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    return a;
  }();
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  const struct {
    std::vector<std::string> args;
    // With an output named, the failure is reported on standard output. The device /dev/full can
    // be opened but refuses every write for lack of space, so its row gets past the creation of
    // the output and expects a write error instead.
    std::string out;
    std::string err;
    const char* note;
  } cases[] = {
      {{dir_ / "socket"},
       "",
       "Cannot open file \"" + dir_ / "socket" + "\". No such device or address\r\n",
       "an input that exists but cannot be opened"},
      {{input_, dir_ / "missing/out.log"},
       "Cannot create file \"" + dir_ / "missing/out.log" + "\". No such file or directory\r\n",
       "",
       "an output in a missing directory"},
      {{input_, "/dev/full"},
       "Stream write error in file \"/dev/full\". No space left on device\r\n",
       "",
       "a full device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const test::TRunResult result = RunTool(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(WithoutProgress(result.out), c.out);
    EXPECT_EQ(WithoutProgress(result.err), c.err);
  }
  close(sock);
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"access.log", "socket"}));
});

// The failure must be noticed both when all output may still wait in a buffer at the end of the
// run and when writing starts to fail midway. The later runs repeat it with a full device, for the
// log and for the usage text.
TVK_POSIX_TEST_F(DriverTest, BrokenStandardOutputIsReportedNotFatal,
                 "runs the program as a child process or captures its own streams")
({
  for (const std::size_t lines : {1, 5000}) {
    SCOPED_TRACE(testing::Message() << lines << " lines, the most of them past the buffer");
    std::string log;
    // Each line has 37 bytes, so 5000 of them make an input of 185000 bytes, and one line makes
    // 37.
    for (std::size_t i = 0; i < lines; ++i) log += "client.example - - [x] \"GET /\" 200 1\n";
    WriteFile(input_, log);
    const test::TRunResult closed = RunTool({input_}, {.closedStdoutPipe = true});
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. A
    // signal of 0 shows that the tool ended by itself, so that it could report the error and
    // choose its status.
    EXPECT_EQ(closed.signal, 0);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(WithoutProgress(closed.err), "Cannot write standard output. Broken pipe\r\n")
        << "reported once";
  }

  const test::TRunResult full = RunTool({input_}, {.stdoutPath = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(WithoutProgress(full.err), "Cannot write standard output. No space left on device\r\n");

  const test::TRunResult usage = RunTool({}, {.stdoutPath = "/dev/full"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "Cannot write standard output. No space left on device\r\n");
});

// Text that is only shown has reached all its reader wanted when the reader
// closes the pipe (--help | head -n 1): quiet, status 0. A full disk is
// still a failure (above), and so is a log whose reader has gone.
TVK_POSIX_TEST_F(DriverTest, ShownTextEndsQuietlyWhenItsReaderHasGone,
                 "runs the program as a child process or captures its own streams")
({
  const std::vector<std::vector<std::string>> shown = {
      {}, {"--help"}, {"-h"}, {"--version"}, {"?"}};
  for (const std::vector<std::string>& args : shown) {
    // The row without arguments needs its own text: args[0] on an empty vector is undefined.
    SCOPED_TRACE(args.empty() ? std::string("no argument") : args[0]);
    const test::TRunResult result = RunTool(args, {.closedStdoutPipe = true});
    // The quiet end must be a normal exit and not a death by SIGPIPE, which would also print
    // nothing but would give a shell a failing status.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
  const test::TRunResult log = RunTool({input_}, {.closedStdoutPipe = true});
  EXPECT_EQ(log.status, 1);
});

// A stream the tool was started without stays unusable: what would go there
// fails as a write error, and nothing the run opens takes its place.
TVK_POSIX_TEST_F(DriverTest, ClosedStandardStreamsAreWriteErrorsNotLeaks,
                 "runs the program as a child process or captures its own streams")
({
  const struct {
    // Descriptor numbers: 0 is standard input, 1 standard output, 2 standard error. They matter
    // because the system gives a newly opened file the lowest free number: with 1 closed, an
    // output file could become descriptor 1 and receive the progress lines in the middle of the
    // log.
    std::vector<int> closed;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* note;
  } cases[] = {
      {{1},
       {"access.log"},
       1,
       "",
       "Cannot write standard output. Bad file descriptor\r\n",
       "no standard output for the log"},
      {{1},
       {"access.log", "out.log"},
       1,
       "",
       "Cannot write standard output. Bad file descriptor\r\n",
       "no standard output for the progress lines: the log is written, the loss reported"},
      {{2},
       {"access.log"},
       1,
       WithCrLf(Log),
       "",
       "no standard error for the progress lines: the log is still written"},
      {{0}, {"access.log"}, 0, WithCrLf(Log), "", "no standard input is no matter"},
      {{0},
       {"-", "out.log"},
       1,
       "Cannot read file \"-\". Bad file descriptor\r\n",
       "",
       "no standard input to read the log from is no empty log"},
      {{0},
       {"-", "-"},
       1,
       "",
       "Cannot read file \"-\". Bad file descriptor\r\n",
       "nor when the log goes to standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // Written anew for each row, so that the check at the end can tell an output that was replaced
    // from one that was left alone, whatever the row before it did.
    WriteFile(dir_ / "out.log", "old content\n");
    const test::TRunResult result =
        RunTool(c.args, {.workingDir = dir_.Path(), .closedFds = c.closed});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(WithoutProgress(result.err), c.err);
    if (c.args.size() == 2) {
      // A failing status does not mean a lost log. With descriptor 1 closed and an output named
      // the status is 1, yet the new log must be there, as only the progress was lost. With
      // descriptor 0 closed and "-" as the input nothing was read, so the old content must remain.
      EXPECT_EQ(ReadFile(dir_ / "out.log"),
                c.status == 0 || c.closed != std::vector<int>{0} ? WithCrLf(Log) : "old content\n")
          << "a failed run leaves the old output";
    }
  }
});

// However large and however odd the log, the tool's memory does not grow
// with it: a log five times as large takes no more memory, whether it is
// all empty lines or one enormous first field.
TVK_POSIX_TEST_F(DriverTest, DegenerateLogsStayWithinTheirMemoryBound,
                 "runs the program as a child process or captures its own streams")
({
  if (Sanitized) GTEST_SKIP() << "the sanitizers add memory of their own to every allocation";
  const struct {
    // The character that fills the file up to its size. As a line break it makes millions of empty
    // lines, and as 'x' a single first field that is as long as the file, ended by the tail.
    char repeat;
    std::string tail;
    const char* note;
  } cases[] = {
      {'\n', "", "empty lines only"},
      {'x', " - - one enormous client\n", "one enormous first field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The peaks of the small and the large run, in KiB, with scale as the index. Both are kept
    // until the inner loop is over because the check that matters compares them with each other.
    long peakKib[2] = {0, 0};
    for (const int scale : {0, 1}) {
      // 32 MiB or 160 MiB, five times as much. The factors have type std::size_t before the shift,
      // so that the sizes are worked out in the type they are compared in.
      const std::size_t bytes = (scale == 0 ? std::size_t{32} : std::size_t{160}) << 20;
      {
        // Written in pieces: the run's peak counts what this process holds
        // when it forks.
        std::ofstream out(input_, std::ios::binary | std::ios::trunc);
        // One MiB, which divides both sizes, so the loop writes exactly bytes characters, in 32 or
        // 160 pieces. The stream is closed at the end of this block, which puts the whole file on
        // disk before the tool starts.
        const std::string piece(std::size_t{1} << 20, c.repeat);
        for (std::size_t at = 0; at < bytes; at += piece.size()) out << piece;
        out << c.tail;
      }
      // The output goes to a file rather than to standard output, so that this process does not
      // have to collect up to 320 MiB of text itself. Without the fixed pauses the run also ends
      // sooner.
      const test::TRunResult result = RunTool({"--fast", input_, dir_ / "out.log"});
      // An assertion and not an expectation: after a failed run the output may be missing, and
      // file_size would throw, while the peak would say nothing about a full run.
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      const std::size_t lines = c.repeat == '\n' ? bytes : 1;
      // Each line gains one byte, the CR before its LF. The small file of empty lines grows from
      // 33554432 to 67108864 bytes; the small one with the enormous field has 33554432 + 25 + 1 =
      // 33554458.
      EXPECT_EQ(std::filesystem::file_size(dir_ / "out.log"), bytes + c.tail.size() + lines);
      peakKib[scale] = result.peakKib;
    }
    // The input grows by 128 MiB between the two runs and the peak may grow by 16 MiB at most.
    // That leaves room for noise, but not for a tool that holds the log or an entry for each line.
    EXPECT_LE(peakKib[1], peakKib[0] + 16 * 1024)
        << "peaks " << peakKib[0] / 1024 << " and " << peakKib[1] / 1024 << " MiB";
    // The comparison above would pass if both runs were equally wasteful, so the larger one also
    // has a fixed ceiling of 200 MiB.
    EXPECT_LE(peakKib[1], 200 * 1024) << "peak " << peakKib[1] / 1024 << " MiB";
  }
});

// A small server or container (ulimit -d 131072): a run takes what its log
// needs, never a fixed reserve, so small logs and large ones alike fit.
TVK_POSIX_TEST_F(DriverTest, ARunFitsASmallDataLimit,
                 "runs the program as a child process or captures its own streams")
({
  if (Sanitized) GTEST_SKIP() << "the sanitizers reserve more than the limit allows";
  for (const std::string& log : {std::string(), Log, std::string(8 << 20, '\n')}) {
    SCOPED_TRACE(log.size());
    WriteFile(input_, log);
    // The limit is given in bytes, 134217728, which is the 131072 KiB that ulimit -d takes. It
    // applies to the child alone, so this process can still build and hold the 8 MiB log.
    const test::TRunResult result =
        RunTool({"--fast", input_, dir_ / "out.log"}, {.dataLimit = 128 << 20});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // An exit status of 0 is not enough: the output must have its full size as well. For the
    // 8388608 empty lines this is 16777216 bytes, and for the empty log it is 0.
    EXPECT_EQ(std::filesystem::file_size(dir_ / "out.log"), WithCrLf(log).size());
  }
});

// 127.0.0.1 is named by a hosts file of the test's own, so the real resolver
// needs no server.
TVK_POSIX_TEST_F(DriverTest, StandardOutputCarriesOnlyTheLogWhenNoOutputIsNamed,
                 "runs the program as a child process or captures its own streams")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  const std::string log = "127.0.0.1 - - [x] a\nname.example - - [x] b\n127.0.0.1 - - [x] c\n";
  const std::string resolved =
      "loop.example - - [x] a\r\nname.example - - [x] b\r\nloop.example - - [x] c\r\n";
  WriteFile(input_, log);
  const test::TRunOptions ownHosts{.hosts = "127.0.0.1 loop.example\n"};

  const test::TRunResult printed = RunTool({input_}, ownHosts);
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, resolved);
  EXPECT_NE(printed.err, "");
  EXPECT_EQ(WithoutProgress(printed.err), "") << "standard error holds the progress lines";

  const test::TRunResult saved = RunTool({input_, dir_ / "out.log"}, ownHosts);
  EXPECT_EQ(saved.status, 0);
  EXPECT_NE(saved.out, "");
  EXPECT_EQ(WithoutProgress(saved.out), "")
      << "with an output file, progress is on standard output";
  EXPECT_EQ(saved.err, "");
  EXPECT_EQ(ReadFile(dir_ / "out.log"), resolved);
});

// Runs the driver inside this process, with a function in place of the real lookups, so that a
// failure can be raised at an exact point. The message is expected on standard output because an
// output is named, and the output file must not exist afterwards.
TVK_POSIX_TEST_F(DriverTest, ResolutionPhaseFailureEndsTheRunWithoutOutput,
                 "runs the program as a child process or captures its own streams")
({
  const std::string output = dir_ / "out.log";
  int status = -1;
  const test::TCaptured captured = test::CaptureStandardStreams([&] {
    status = RunProgram(
        {input_, output},
        {[](TAddressTable&, const TRunOptions&, const TProgressPrinter&) -> TResolutionCounts {
          // The driver has to catch this, print its text with a CR LF added and turn it into the
          // exit status. If it let the exception through, status would keep its -1.
          throw TRunError("Thread creation error: Resource temporarily unavailable");
        }});
  });
  EXPECT_EQ(status, ExitFailure);
  EXPECT_EQ(captured.out, "Thread creation error: Resource temporarily unavailable\r\n");
  EXPECT_FALSE(Exists(output));
});

// Lookups can take long, so a bad output path has to be found before they begin. The listing at
// the end also shows that the attempts left nothing in the directory.
TVK_POSIX_TEST_F(DriverTest, AnOutputThatCannotBeCreatedFailsBeforeTheResolutionPhase,
                 "runs the program as a child process or captures its own streams")
({
  WriteFile(dir_ / "plain-file", "x");
  const struct {
    std::string output;
    std::string cause;
  } cases[] = {
      {dir_ / "missing/out.log", "No such file or directory"},
      {dir_.Path(), "Is a directory"},
      {dir_ / "plain-file/out.log", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Set by the function that takes the place of the lookups. It is declared inside the loop so
    // that each row starts from false.
    bool resolved = false;
    int status = -1;
    const test::TCaptured captured = test::CaptureStandardStreams([&] {
      status = RunProgram({input_, c.output},
                          {[&](TAddressTable&, const TRunOptions&, const TProgressPrinter&) {
                            resolved = true;
                            return TResolutionCounts{};
                          }});
    });
    EXPECT_EQ(status, ExitFailure);
    EXPECT_EQ(captured.out, "Cannot create file \"" + c.output + "\". " + c.cause + "\r\n");
    EXPECT_FALSE(resolved) << "no lookup may start for an output that cannot be made";
  }
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"access.log", "plain-file"}));
});

// The warning that no DNS server answered comes only when no lookup got a
// response of any kind and the cache answered nothing: a warm cache or a
// server's SERVFAIL shows a server is there.
TVK_POSIX_TEST_F(DriverTest, NoAnswerIsWarnedOfOnlyWhenNoServerResponded,
                 "runs the program as a child process or captures its own streams")
({
  const std::string Warning = "No lookup got an answer (2 timed out or failed): is a DNS server ";
  const std::string Resolv = Warning + "named in /etc/resolv.conf and reachable?\r\n";
  const auto counts = [](std::size_t fromCache, std::size_t lookedUp, std::size_t withoutAnswer,
                         bool heard, std::size_t stillRunning) {
    // Builds counts that agree with each other, so that a row needs to state just what it is
    // about. The cached and the looked-up addresses add up to the total.
    TResolutionCounts result;
    result.addresses = fromCache + lookedUp;
    result.fromCache = fromCache;
    result.lookedUp = lookedUp;
    result.withoutAnswer = withoutAnswer;
    result.heardFromAServer = heard;
    result.stillRunning = stillRunning;
    // What is left over are the lookups that were told there is no name. For (0, 2, 1, false, 0)
    // this is 2 - 1 - 0 = 1, which counts as an answer and keeps the warning away. The type is
    // unsigned, so a row must not give more failed and running lookups than were started.
    result.withoutName = lookedUp - withoutAnswer - stillRunning;
    return result;
  };
  const struct {
    TResolutionCounts counts;
    std::vector<std::string> options;
    // Everything the run may print on both streams together. The number in the warning includes
    // lookups still running: one failed and one running give the same "2" as two failed ones.
    std::string messages;
    const char* note;
  } cases[] = {
      {counts(0, 2, 2, false, 0), {}, Resolv, "every lookup timed out"},
      {counts(0, 2, 1, false, 1), {}, Resolv, "or was still running"},
      {counts(0, 2, 2, false, 0),
       {"--dns-server", "192.0.2.53"},
       Warning + "of --dns-server running and reachable?\r\n",
       "the servers given"},
      {counts(3, 1, 1, false, 0), {}, "", "a warm cache and one new lookup's SERVFAIL"},
      {counts(0, 2, 2, true, 0), {}, "", "a server answered with a failure"},
      {counts(0, 2, 1, false, 0), {}, "", "a no-name is an answer"},
      {counts(0, 0, 0, false, 0), {}, "", "nothing looked up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The options go first, then the input, then the output, since the parser refuses an option
    // after the input. No server is contacted for the row with --dns-server, as the lookups
    // themselves are replaced.
    std::vector<std::string> args = c.options;
    args.push_back(input_);
    args.push_back(dir_ / "out.log");
    int status = -1;
    const test::TCaptured captured = test::CaptureStandardStreams([&] {
      status = RunProgram(args, {[&c](TAddressTable&, const TRunOptions&, const TProgressPrinter&) {
                            return c.counts;
                          }});
    });
    EXPECT_EQ(status, ExitSuccess);
    // The streams are joined and not filtered, so a warning on either of them is seen, and a row
    // with an empty text demands a silent run. The replaced lookups print no progress that would
    // need to be removed.
    EXPECT_EQ(captured.out + captured.err, c.messages);
  }
});

TVK_POSIX_TEST_F(DriverTest, ResolvedValuesReachTheOutput,
                 "runs the program as a child process or captures its own streams")
({
  const std::string output = dir_ / "out.log";
  int status = -1;
  test::CaptureStandardStreams([&] {
    status = RunProgram({input_, output},
                        {[](TAddressTable& table, const TRunOptions&, const TProgressPrinter&) {
                          // Does what a finished lookup would do: it gives one client of the log a
                          // value. The output must carry that value in the client's place, while
                          // the client without one and the line without a space stay as they were.
                          table.SetValue(table.FindShort("client-b.example"), "two.example");
                          return TResolutionCounts{};
                        }});
  });
  EXPECT_EQ(status, ExitSuccess);
  EXPECT_EQ(ReadFile(output),
            WithCrLf("client-a.example - - [x] \"GET /\" 200 1\nno-space\ntwo.example - - y"));
});

#ifndef _WIN32
// Takes a gzip file's content apart with the program's own reader, so that a compressed output can
// be compared with the same expected text as a plain one.
std::string Gunzipped(const std::string& data) {
  TGzipReader reader;
  std::string out;
  std::string_view input = data;
  char room[4096];
  while (!input.empty()) {
    // A step may fill the room before it has used all the input, so it reports both amounts. What
    // it produced is appended at once, because the next step writes over the same room, and what
    // it consumed is taken off the front of the view; the loop ends when nothing is left of it.
    const TGzipReader::TStep step = reader.Step(input, room, sizeof(room));
    out.append(room, step.produced);
    input.remove_prefix(step.consumed);
  }
  reader.Finish();
  return out;
}
#endif

// --keep-address and --lf reach every way the log is written: a file, a
// gzip file and standard output; the messages keep their CR LF.
TVK_POSIX_TEST_F(DriverTest, RewriteOptionsReachEveryOutput,
                 "runs the program as a child process or captures its own streams")
({
  const auto resolve = [](TAddressTable& table, const TRunOptions&, const TProgressPrinter&) {
    // One client gets a name and the other none, so the rows with --keep-address show both kinds
    // of last field: the name, and the "-" that stands for no name.
    table.SetValue(table.FindShort("client-b.example"), "two.example");
    return TResolutionCounts{};
  };
  const std::string kept =
      "client-a.example - - [x] \"GET /\" 200 1 -\nno-space -\nclient-b.example - - y "
      "two.example\n";
  const struct {
    std::vector<std::string> options;
    std::string output;  // empty: standard output
    // The input's last line has no line break, but each of these texts ends with one: the
    // rewritten log closes its last line in the chosen style.
    std::string expected;
    const char* note;
  } cases[] = {
      {{"--keep-address", "--lf"}, "out.log", kept, "a file"},
      {{"--keep-address", "--lf"}, "out.log.gz", kept, "a gzip file"},
      {{"--keep-address", "--lf"}, "", kept, "standard output"},
      {{"--keep-address"}, "out.log", WithCrLf(kept), "CR LF stays the default"},
      {{"--lf"},
       "",
       "client-a.example - - [x] \"GET /\" 200 1\nno-space\ntwo.example - - y\n",
       "LF alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<std::string> args = c.options;
    // The summary is asked for in order to have a message whose line break can be checked. The
    // options come before the input and the output after it, as the parser demands.
    args.insert(args.end(), {"--stats", input_});
    if (!c.output.empty()) args.push_back(dir_ / c.output);
    int status = -1;
    const test::TCaptured captured =
        test::CaptureStandardStreams([&] { status = RunProgram(args, {resolve}); });
    EXPECT_EQ(status, ExitSuccess);
    // A run to standard output moves this process's messages for good.
    SetMessageStream(TConsoleStream::Output);
    // The messages go wherever the log does not: to standard error when the log is on standard
    // output, and to standard output when it has a file.
    const std::string messages = c.output.empty() ? captured.err : captured.out;
    // The search includes the CR LF, so it fails if --lf, which is meant for the log, changed the
    // line breaks of the messages too.
    EXPECT_NE(messages.find("lines read: 3\r\n"), std::string::npos) << messages;
    if (c.output.empty()) {
      // Compared whole and unfiltered: with the log on standard output, neither the summary nor
      // any progress may be mixed into it.
      EXPECT_EQ(captured.out, c.expected);
    } else if (c.output.ends_with(".gz")) {
      EXPECT_EQ(Gunzipped(ReadFile(dir_ / c.output)), c.expected);
    } else {
      EXPECT_EQ(ReadFile(dir_ / c.output), c.expected);
    }
  }
});

// Lookups that all ended without an answer, or were abandoned still
// running when the drain ended, or both: the run says so at its end.
TVK_POSIX_TEST_F(DriverTest, NoAnsweredLookupIsSaidAtTheEnd,
                 "runs the program as a child process or captures its own streams")
({
  const auto warned = [](int count) {
    // The expected warning for a number of lookups. The number is the sum of those that failed and
    // those abandoned, so 1 and 2 in the mixed row give 3.
    std::string text = "No lookup got an answer (";
    text.append(std::to_string(count));
    text.append(
        " timed out or failed): is a DNS server named in /etc/resolv.conf and reachable?\r\n");
    return text;
  };
  const struct {
    // Fields not named in a row keep their default values, so each row shows just the counts that
    // decide. One name or one certain "no name" is enough to silence the warning, even with the
    // other two lookups lost.
    TResolutionCounts counts;
    std::string said;
    const char* note;
  } cases[] = {
      {{.addresses = 3, .lookedUp = 3, .withoutAnswer = 3}, warned(3), "every one failed"},
      {{.addresses = 3, .lookedUp = 3, .stillRunning = 3}, warned(3), "every one abandoned"},
      {{.addresses = 3, .lookedUp = 3, .withoutAnswer = 1, .stillRunning = 2}, warned(3), "both"},
      {{.addresses = 3, .lookedUp = 3, .named = 1, .stillRunning = 2}, "", "one answered"},
      {{.addresses = 3, .lookedUp = 3, .withoutName = 1, .withoutAnswer = 2}, "", "one NXDOMAIN"},
      {{.addresses = 3, .fromCache = 3}, "", "all from the cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    int status = -1;
    const test::TCaptured captured = test::CaptureStandardStreams([&] {
      status = RunProgram(
          {input_, dir_ / "out.log"},
          {[&](TAddressTable&, const TRunOptions&, const TProgressPrinter&) { return c.counts; }});
    });
    EXPECT_EQ(status, ExitSuccess);
    EXPECT_EQ(WithoutProgress(captured.out), c.said);
  }
});

// The log changes while its lookups run: it grows (rewritten in place, it
// is then not replaced), or is written over with a longer one (the run
// fails, its output not written).
TVK_POSIX_TEST_F(DriverTest, ALogChangedDuringTheLookupsIsNotWrittenFromTheWrongBytes,
                 "runs the program as a child process or captures its own streams")
({
  const std::string log = ReadFile(input_);
  const std::string late = "late.example - - z\n";
  const std::string other = std::string("other.example - - ").append(log);
  const std::string writtenOver = "Cannot read file \"" + input_ +
                                  "\". The log changed while it was read (it was written over)\r\n";
  const struct {
    bool inPlace;
    // Called from the function that replaces the lookups, so the file changes after the driver has
    // read it for its clients and before it is read again to be rewritten. Both changes make the
    // file longer, so its size alone cannot tell growth from overwriting: in the second the old
    // bytes have moved by the 18 of the new beginning.
    std::function<void()> change;
    std::string said;    // empty: the run succeeds
    std::string leftIn;  // what the input holds afterwards
    const char* note;
  } cases[] = {
      {true, [&] { test::AppendFile(input_, late); },
       "Cannot read file \"" + input_ + "\". The log grew while it was read; not replaced\r\n",
       log + late, "grew, in place"},
      {false, [&] { test::AppendFile(input_, late); }, "", log + late, "grew, to another file"},
      {true, [&] { WriteFile(input_, "other.example - - " + log); },
       "Cannot read file \"" + input_ +
           "\". The log changed while it was read (it was written "
           "over)\r\n",
       "other.example - - " + log, "written over, in place"},
      {false, [&] { WriteFile(input_, "other.example - - " + log); },
       "Cannot read file \"" + input_ +
           "\". The log changed while it was read (it was written "
           "over)\r\n",
       "other.example - - " + log, "written over, to another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The row before has changed the input, so the original text is put back first; leftIn is
    // stated relative to it.
    WriteFile(input_, log);
    const std::string output = c.inPlace ? input_ : dir_ / "out.log";
    // An output from an earlier row would make the check for its existence meaningless. Removing a
    // file that is not there is no error, so the first row needs no special case.
    std::filesystem::remove(dir_ / "out.log");
    int status = -1;
    const test::TCaptured captured = test::CaptureStandardStreams([&] {
      status = RunProgram({input_, output},
                          {[&](TAddressTable&, const TRunOptions&, const TProgressPrinter&) {
                            c.change();
                            return TResolutionCounts{};
                          }});
    });
    EXPECT_EQ(WithoutProgress(captured.out), c.said);
    EXPECT_EQ(status, c.said.empty() ? ExitSuccess : ExitFailure);
    // In no row may the run damage what was written meanwhile. In the row that grew in place this
    // is why the file is not replaced: a rewrite from the earlier state would lose the added line.
    EXPECT_EQ(ReadFile(input_), c.leftIn);
    if (!c.inPlace) {
      // A run to another file leaves an output exactly when it succeeds. The last row fails, so
      // the directory listing after the loop must show the input alone, without an output or a
      // half-written file.
      EXPECT_EQ(Exists(output), c.said.empty());
      if (c.said.empty()) {
        // The output holds the log as it was before the change. The added text even joins the
        // unfinished last line, "client-b.example - - y", and must still not appear: the output
        // ends where the log ended when it was first read.
        EXPECT_EQ(ReadFile(output), WithCrLf(log));
      }
    }
  }
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"access.log"}));
});

}  // namespace
}  // namespace tvk
