/*
 * Checks how address lists are read, what text the two list steps write, and both steps as whole
 * program runs. The first tests work on text in memory. The driver tests go through RunProgram
 * with files in a temporary directory, where a hook stands in for the resolution phase: it records
 * in asked_ the keys it is handed and names one fixed address, so the results do not depend on a
 * name server.
 */
#include "app/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/driver.h"
#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "posix_test.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using Lines = std::vector<std::string>;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// The text comes from memory; "list" is the name that the error messages give, as a full path.
Lines Read(const std::string& text) {
  const std::unique_ptr<TLogSource> source = TLogSource::FromText(text);
  return ReadAddressList(*source, "list");
}

// Returns an empty text when the read succeeds, so that a case expecting a message fails rather
// than passes.
std::string ReadError(const std::string& text) {
  try {
    Read(text);
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "";
}

// A list as the map step writes it, or as lists run together and edited by
// hand make it: every line break, blanks around an address, every
// spelling of one address as one.
TEST(AddressListTest, ListsAreReadWhateverTheirBreaks) {
  const struct {
    std::string text;
    // Expected in one spelling, lower case and shortened: 2001:DB8::1 and 2001:db8:0::1 both come
    // back as the single entry 2001:db8::1.
    Lines addresses;
    const char* note;
  } cases[] = {
      {"", {}, "an empty list"},
      {"192.0.2.1\r\n192.0.2.2\r\n", {"192.0.2.1", "192.0.2.2"}, "CR LF, as the tool writes"},
      {"192.0.2.1\n192.0.2.2", {"192.0.2.1", "192.0.2.2"}, "LF, the last line unended"},
      {"192.0.2.1\r192.0.2.2\r", {"192.0.2.1", "192.0.2.2"}, "a lone CR"},
      {"192.0.2.1\r\n\r\n\n  \t\n192.0.2.2\n", {"192.0.2.1", "192.0.2.2"}, "blank lines"},
      {" 192.0.2.1\t\n\t192.0.2.2  \r\n", {"192.0.2.1", "192.0.2.2"}, "blanks around"},
      {"192.0.2.2\n192.0.2.1\n192.0.2.2\r\n192.0.2.1\n",
       {"192.0.2.2", "192.0.2.1"},
       "lists run together: each once, in order of first appearance"},
      {"2001:DB8::1\n2001:db8:0::1\n::FFFF:192.0.2.3\n",
       {"2001:db8::1", "::ffff:192.0.2.3"},
       "one address in two spellings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Read(c.text), c.addresses);
  }
}

// Anything but an address on a line is most likely a log given where a
// list was meant: the run stops and says where.
TEST(AddressListTest, ALineThatIsNoAddressStopsTheRun) {
  // FullPath keeps the expected text right whatever directory the test runs in.
  const std::string where = "Cannot read address list \"" + FullPath("list") + "\" line ";
  EXPECT_EQ(ReadError("192.0.2.1\n192.0.2.1 - - [x] \"GET /\" 200 1\n"),
            where + "2. \"192.0.2.1 - - [x] \\\"GET /\\\" 200 1\" is no address");
  EXPECT_EQ(ReadError("\r\n\r\nhost.example\r\n"), where + "3. \"host.example\" is no address");
  EXPECT_EQ(ReadError("192.0.2.1\r\r\n192.0.2.999"), where + "3. \"192.0.2.999\" is no address");
  // The limit of 400 below is for the whole message, including the full path, while the line
  // itself has 100,000 bytes.
  const std::string error = ReadError(std::string(100000, 'a'));
  EXPECT_TRUE(error.starts_with(where + "1. \"aaaa")) << error;
  EXPECT_LT(error.size(), 400u) << "a long line is shown in part";
}

TEST(AddressListTest, MapAndResolveStepsWriteTheirLines) {
  // Five lines hold three distinct clients. The list keeps the two that are addresses and leaves
  // out host.example; the two spellings of the IPv6 address make one entry.
  TLogLines lines = TLogLines::FromText(
      "192.0.2.1 - - a\nhost.example - - b\n2001:DB8::1 - - c\n192.0.2.1 - - d\n2001:db8::1 x\n");
  const TAddressTable log = BuildAddressTable(lines);
  EXPECT_EQ(AddressListText(DistinctAddresses(log)), "192.0.2.1\r\n2001:db8::1\r\n");

  TAddressTable table = TableOfAddresses({"192.0.2.1", "192.0.2.2", "2001:db8::1"});
  ASSERT_EQ(table.RowCount(), 3);
  // Row 1 is given no name, which the named list writes as "-".
  table.SetValue(0, "one.example");
  table.SetValue(2, "v6.example");
  EXPECT_EQ(NamedListText(table),
            "192.0.2.1 one.example\r\n192.0.2.2 -\r\n2001:db8::1 v6.example\r\n");
}

#ifndef _WIN32
// The steps through the program, with the resolution phase of the test.
class AddressListDriverTest : public ::testing::Test {
 protected:
  // Returns the exit status and leaves what the program printed in captured_, replacing the output
  // of the run before. A resolve hook given by the caller is kept.
  int Run(const Lines& args, TRunHooks hooks = {}) {
    if (!hooks.resolve) {
      hooks.resolve = [this](TAddressTable& table, const TRunOptions&, const TProgressPrinter&) {
        for (std::int32_t row = 0; row < table.RowCount(); ++row) {
          asked_.emplace_back(table.Key(row));
          // The other rows stay without a name, which is why they show as "-" in the names that
          // the tests expect.
          if (table.Key(row) == "192.0.2.1") table.SetValue(row, "one.example");
        }
        TResolutionCounts counts;
        counts.addresses = counts.lookedUp = counts.named =
            static_cast<std::size_t>(table.RowCount());
        return counts;
      };
    }
    // The lambda overwrites this; -1 remains only if RunProgram gave no status.
    int status = -1;
    captured_ = test::CaptureStandardStreams([&] { status = RunProgram(args, hooks); });
    return status;
  }
  TTempDir dir_;
  // Run adds to this and never empties it, so a test that checks it after a later run has to clear
  // it first.
  Lines asked_;
  test::TCaptured captured_;
};

#endif

TVK_POSIX_TEST_F(AddressListDriverTest, TheMapStepWritesTheAddressesAndLooksNothingUp,
                 "captures the test process's own streams (dup2)")
({
  WriteFile(dir_ / "in.log", "x 192.0.2.1 a\ny 10.0.0.1, 192.0.2.2 b\nz 192.0.2.1 c\n");
  EXPECT_EQ(
      Run({"--addresses-only", "--field", "2", "--forwarded", dir_ / "in.log", dir_ / "list"}),
      ExitSuccess);
  EXPECT_EQ(ReadFile(dir_ / "list"), "192.0.2.1\r\n10.0.0.1\r\n");
  EXPECT_EQ(asked_, Lines{});
  EXPECT_EQ(Run({"--addresses-only", dir_ / "in.log"}), ExitSuccess);
  EXPECT_EQ(captured_.out, "") << "the first fields are no addresses";
  EXPECT_EQ(Run({"--addresses-only", "--field", "2", dir_ / "in.log"}), ExitSuccess);
  EXPECT_EQ(captured_.out, "192.0.2.1\r\n") << "\"10.0.0.1,\" is no address without --forwarded";
});

// The joined list has five lines but three distinct addresses. The counter saved goes up once in
// each successful run, whether names are left out, sent to "-" or written to a file, so it stands
// at 3 after three runs and must still be 3 after the failed one.
TVK_POSIX_TEST_F(AddressListDriverTest, TheResolveStepFillsTheCacheAndWritesNamesOnlyWhenAsked,
                 "captures the test process's own streams (dup2)")
({
  WriteFile(dir_ / "a.list", "192.0.2.1\r\n192.0.2.2\r\n");
  WriteFile(dir_ / "b.list", "192.0.2.2\n192.0.2.1\n192.0.2.3\n");
  WriteFile(dir_ / "all.list", ReadFile(dir_ / "a.list") + ReadFile(dir_ / "b.list"));
  int saved = 0;
  TRunHooks hooks;
  hooks.afterWrite = [&] { ++saved; };
  EXPECT_EQ(Run({"--address-list", "--cache", dir_ / "cache", dir_ / "all.list"}, hooks),
            ExitSuccess);
  EXPECT_EQ(asked_, (Lines{"192.0.2.1", "192.0.2.2", "192.0.2.3"})) << "each distinct one once";
  EXPECT_EQ(saved, 1) << "the cache is the step's product";
  EXPECT_EQ(captured_.out, "");
  EXPECT_EQ(Run({"--address-list", "--cache", dir_ / "cache", dir_ / "all.list", "-"}, hooks),
            ExitSuccess);
  EXPECT_EQ(captured_.out, "192.0.2.1 one.example\r\n192.0.2.2 -\r\n192.0.2.3 -\r\n");
  EXPECT_EQ(
      Run({"--address-list", "--cache", dir_ / "cache", dir_ / "all.list", dir_ / "names"}, hooks),
      ExitSuccess);
  EXPECT_EQ(ReadFile(dir_ / "names"), "192.0.2.1 one.example\r\n192.0.2.2 -\r\n192.0.2.3 -\r\n");
  EXPECT_EQ(saved, 3);

  // A log where the list was meant: nothing asked, written or saved.
  asked_.clear();
  WriteFile(dir_ / "in.log", "192.0.2.1 - - a\n");
  EXPECT_EQ(
      Run({"--address-list", "--cache", dir_ / "cache", dir_ / "in.log", dir_ / "out"}, hooks),
      ExitFailure);
  EXPECT_EQ(asked_, Lines{});
  EXPECT_EQ(saved, 3);
  EXPECT_FALSE(test::Exists(dir_ / "out"));
  EXPECT_EQ(captured_.err, "Cannot read address list \"" + (dir_ / "in.log") +
                               "\" line 1. \"192.0.2.1 - - a\" is no address\r\n");
});

}  // namespace
}  // namespace tvk
