#include "log/address_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "tests/table_rows.h"

namespace tvk {
namespace {

using test::RowsOf;
using test::TKeyValue;

TEST(AddressTableTest, OneRowPerDistinctFieldInOrderOfFirstAppearance) {
  const struct {
    std::string text;
    std::vector<TKeyValue> rows;
    const char* note;
  } cases[] = {
      {"", {}, "empty log"},
      {"10.0.0.9 a\n10.0.0.9 b\n10.0.0.9 c\n", {{"10.0.0.9", "10.0.0.9"}}, "one address"},
      {"10.0.0.2 a\n10.0.0.1 b\n10.0.0.2 c\n",
       {{"10.0.0.2", "10.0.0.2"}, {"10.0.0.1", "10.0.0.1"}},
       "first appearance decides the order"},
      {"Host-A x\nhost-a y\n", {{"host-a", "host-a"}}, "case ignored, last spelling kept"},
      {"HOST-\xC4 x\nhost-\xE4 y\n",
       {{"HOST-\xC4", "HOST-\xC4"}, {"host-\xE4", "host-\xE4"}},
       "only ASCII letters fold"},
      {"no-space\n leading\n\n", {}, "no first field, no row"},
      {"a=b x\na y\na=b z\n", {{"a=b", "a=b"}, {"a", "a"}}, "= is an ordinary byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(RowsOf(c.text), c.rows);
  }
}

TEST(AddressTableTest, FindShortFindsKeysIgnoringCase) {
  TLogLines lines = TLogLines::FromText("Host-A x\n192.0.2.1 y\n");
  const TAddressTable table = BuildAddressTable(lines);
  EXPECT_EQ(table.FindShort("HOST-a"), 0);
  EXPECT_EQ(table.FindShort("192.0.2.1"), 1);
  EXPECT_EQ(table.FindShort("192.0.2.2"), -1);
  EXPECT_EQ(table.FindShort(""), -1);
  EXPECT_EQ(lines.Count(), 2u);
}

// Keys that differ in one byte anywhere are two clients; two rows merged by
// mistake would give one client's lines another's name. The bytes just
// outside the letter ranges differ from their neighbours by the same bit
// that letter case does, and must not fold.
TEST(AddressTableTest, KeysDifferingInOneByteAreDifferentRowsAtEveryLengthAndPlace) {
  const struct {
    char first;
    char second;
    bool sameRow;
  } pairs[] = {
      {'A', 'a', true},  {'Z', 'z', true},  {'m', 'M', true},  {'@', '`', false},
      {'[', '{', false}, {'1', '2', false}, {'a', 'b', false}, {'\xC4', '\xE4', false},
  };
  for (const auto& pair : pairs) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string one(length, '7');
        std::string two(length, '7');
        one[at] = pair.first;
        two[at] = pair.second;
        SCOPED_TRACE(testing::Message() << "bytes " << int(pair.first) << "/" << int(pair.second)
                                        << ", length " << length << ", at " << at);
        // One thread: a build that starts a thread per core, 6,560 times,
        // would make the test slow for nothing under a sanitizer.
        TLogLines lines = TLogLines::FromText(one + " x\n" + two + " y\n", {.threads = 1});
        const TAddressTable table = BuildAddressTable(lines);
        ASSERT_EQ(table.RowCount(), pair.sameRow ? 1 : 2);
        ASSERT_EQ(table.Key(table.RowCount() - 1), two);
      }
    }
  }
}

// Enough keys to grow the index many times; every key keeps its own row.
TEST(AddressTableTest, EveryKeyKeepsItsRowAsTheIndexGrows) {
  constexpr int Keys = 20000;
  const auto key = [](int k) {
    return "10." + std::to_string(k / 256) + ".x." + std::to_string(k % 256);
  };
  std::string text;
  for (int k = 0; k < Keys; ++k) text += key(k) + " a\n";
  for (int k = Keys - 1; k >= 0; k -= 7) text += key(k) + " b\n";
  TLogLines lines = TLogLines::FromText(text, {4096, 3});
  const TAddressTable table = BuildAddressTable(lines);
  ASSERT_EQ(table.RowCount(), Keys);
  for (int k = 0; k < Keys; ++k) {
    ASSERT_EQ(table.FindShort(key(k)), k) << key(k);
    ASSERT_EQ(table.Key(k), key(k));
  }
  EXPECT_EQ(table.FindShort("10.0.X.0"), 0) << "found ignoring case";
  EXPECT_EQ(table.FindShort("10.0.x.256"), -1);
}

// Under a memory limit the table fails while it is still small, with the
// limit in the message; an address counts for more than a name, as its
// lookup will take memory too.
TEST(AddressTableTest, MoreDistinctClientsThanTheMemoryLimitAllowsFailThePass) {
  const auto log = [](const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + " x\n";
    return text;
  };
  const std::string tooMany =
      "Cannot read file \"(text)\". It has more distinct clients than the "
      "memory limit (64 MiB) allows";
  const TMemoryLimit tight{std::size_t{64} << 20, std::size_t{2} << 20};
  const struct {
    std::string text;
    std::optional<TMemoryLimit> limit;
    bool fails;
    const char* note;
  } cases[] = {
      {log("host-", 50000), tight, true, "50,000 names"},
      {log("host-", 50000), std::nullopt, false, "50,000 names, no limit"},
      {log("host-", 50000), TMemoryLimit{std::size_t{64} << 20, std::size_t{60} << 20}, false,
       "50,000 names, 60 MiB left"},
      {log("host-", 6000), tight, false, "6,000 names"},
      {log("10.0.", 6000), tight, true, "6,000 addresses"},
      {std::string(200000, '\n') + log("10.0.0.1", 1), tight, false, "one address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    TLogLines lines = TLogLines::FromText(c.text, {4096, 2});
    TFieldRule rule;
    rule.isAddress = [](std::string_view key) { return std::isdigit(key[0]) != 0; };
    lines.SetFieldRule(rule);
    std::string message = "(no failure)";
    try {
      BuildAddressTable(lines, c.limit);
    } catch (const TRunError& failure) {
      message = failure.what();
    }
    EXPECT_EQ(message, c.fails ? tooMany : "(no failure)");
  }
}

}  // namespace
}  // namespace tvk
