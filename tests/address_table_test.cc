#include "log/address_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <random>

#include "base/run_error.h"
#include "log/log_lines.h"
#include "tests/reference_rewrite.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

struct TKeyValue {
  std::string key;
  std::string value;
  bool operator==(const TKeyValue&) const = default;
  friend void PrintTo(const TKeyValue& row, std::ostream* out) {
    *out << testing::PrintToString(row.key) << " = " << testing::PrintToString(row.value);
  }
};

std::vector<TKeyValue> RowsOf(const TAddressTable& table) {
  std::vector<TKeyValue> rows;
  for (std::int32_t i = 0; i < table.RowCount(); ++i) {
    rows.push_back({std::string(table.Key(i)), std::string(table.Value(i))});
  }
  return rows;
}

std::string Rewritten(const std::string& text, const std::function<void(TAddressTable&)>& resolve,
                      const TBlockOptions& options = {}) {
  TLogLines lines = TLogLines::FromText(text, options);
  TAddressTable table = BuildAddressTable(lines);
  resolve(table);
  std::string out;
  RewriteLines(lines, table, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

std::vector<TKeyValue> RowsOf(const std::string& text, const TBlockOptions& options = {}) {
  TLogLines lines = TLogLines::FromText(text, options);
  return RowsOf(BuildAddressTable(lines));
}

// Blocks from a few bytes up: lines, fields and CR LF breaks then fall
// across block bounds everywhere, on one thread and on several.
// Each both ways: read at offsets by the workers, and in order.
std::vector<TBlockOptions> TinyBlocks() {
  std::vector<TBlockOptions> all;
  for (const std::size_t bytes : {2, 3, 5, 8, 13, 64}) {
    for (const std::size_t threads : {1, 4}) {
      for (const bool inOrder : {false, true}) {
        TBlockOptions options{bytes, threads};
        options.readInOrder = inOrder;
        all.push_back(options);
      }
    }
  }
  return all;
}

TEST(AddressTableTest, FirstFieldIsEverythingBeforeTheFirstSpace) {
  const struct {
    std::string_view line;
    std::string_view field;
  } cases[] = {
      {"192.0.2.1 - - x", "192.0.2.1"},
      {"192.0.2.1 ", "192.0.2.1"},
      {"no-space", ""},
      {" leading space", ""},
      {"", ""},
      {"a\tb c", "a\tb"},
      {"k=v rest", "k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FirstField(c.line), c.field);
  }
}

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

TEST(AddressTableTest, RewriteReplacesOnlyFirstFieldsWithARow) {
  const auto resolve = [](TAddressTable& table) {
    for (std::int32_t i = 0; i < table.RowCount(); ++i) {
      if (table.Key(i) == "192.0.2.1") table.SetValue(i, "one.example");
      if (table.Key(i) == "host-a") table.SetValue(i, "renamed.example");
    }
  };
  EXPECT_EQ(Rewritten("192.0.2.1 - - [x] \"GET /\" 200 1\n"
                      "no-space-line\n"
                      " 192.0.2.1 leading space\n"
                      "\n"
                      "192.0.2.1 \n"
                      "198.51.100.1 kept\n"
                      "Host-A first\n"
                      "host-a second\n",
                      resolve),
            "one.example - - [x] \"GET /\" 200 1\r\n"
            "no-space-line\r\n"
            " 192.0.2.1 leading space\r\n"
            "\r\n"
            "one.example \r\n"
            "198.51.100.1 kept\r\n"
            "renamed.example first\r\n"
            "renamed.example second\r\n");
}

// Read in blocks on threads, first appearance and the last spelling must
// hold across the blocks as they do within one.
TEST(AddressTableTest, BlocksKeepOrderAndSpellingAcrossTheirBounds) {
  std::string filler;
  for (int i = 0; i < 20; ++i) filler += "ffff\n";
  const std::string text = "b 1\na 2\n" + filler + "c 3\nA 4\nb 5\n" + filler + "d 6\n";
  for (const TBlockOptions& options : TinyBlocks()) {
    SCOPED_TRACE(testing::Message() << options.blockBytes << " bytes a block, " << options.threads
                                    << " threads" << (options.readInOrder ? ", in order" : ""));
    EXPECT_EQ(RowsOf(text, options),
              (std::vector<TKeyValue>{{"b", "b"}, {"A", "A"}, {"c", "c"}, {"d", "d"}}));
    EXPECT_EQ(Rewritten(
                  text,
                  [](TAddressTable& table) {
                    for (std::int32_t row = 0; row < table.RowCount(); ++row) {
                      table.SetValue(row, "host-" + std::string(table.Key(row)) + ".example");
                    }
                  },
                  options),
              test::WithCrLf("host-b.example 1\nhost-A.example 2\n" + filler +
                             "host-c.example 3\nhost-A.example 4\nhost-b.example 5\n" + filler +
                             "host-d.example 6\n"));
  }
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

// A long field's digest is the same however the field comes in pieces (a
// field that crosses blocks is fed a piece at a time); its folded digest is
// the same in every letter case, its exact one is not.
TEST(AddressTableTest, FieldDigestsDoNotDependOnThePieces) {
  std::string field;
  for (int i = 0; i < 100; ++i) field += static_cast<char>("aB3.-xY_"[i % 8] + (i % 3));
  TFieldDigester whole;
  whole.Add(field);
  for (std::size_t first = 0; first <= field.size(); ++first) {
    for (const std::size_t second :
         {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{17}}) {
      TFieldDigester cut;
      cut.Add(field.substr(0, first));
      for (std::size_t at = first; at < field.size(); at += second)
        cut.Add(field.substr(at, second));
      ASSERT_EQ(cut.Folded(), whole.Folded()) << first << " then " << second;
      ASSERT_EQ(cut.Exact(), whole.Exact()) << first << " then " << second;
      ASSERT_EQ(cut.Length(), field.size());
    }
  }
  std::string upper = field;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  TFieldDigester other;
  other.Add(upper);
  EXPECT_EQ(other.Folded(), whole.Folded());
  EXPECT_NE(other.Exact(), whole.Exact());
  TFieldDigester longer;
  longer.Add(field + "z");
  EXPECT_NE(longer.Folded(), whole.Folded());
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

// Random logs of few bytes (breaks, spaces, letters in both cases, NUL),
// some with fields longer than an address can be, in blocks of every tiny
// size: the whole path against the plain rewrite.
TEST(AddressTableTest, MatchesAPlainRewriteOnRandomLogs) {
  std::mt19937 random(20261222);
  std::string alphabet = "aA1.: \t\r\n=";
  alphabet += '\0';
  const std::vector<TBlockOptions> blocks = TinyBlocks();
  for (int round = 0; round < 600; ++round) {
    std::string text(random() % 400, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    if (round % 3 == 0) {
      // Long fields, some of them again in another letter case.
      const std::string longField(70 + random() % 100, "xX"[random() % 2]);
      text.insert(random() % (text.size() + 1), "\n" + longField + " a\n" + longField + " b\n");
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(test::RewriteNamingEveryOtherRow(
                  text, blocks[static_cast<std::size_t>(round) % blocks.size()]),
              test::ReferenceRewrite(text));
  }
}

// A field longer than any block, in two spellings, and lines longer than
// every buffer, with and without a field: the last spelling everywhere.
TEST(AddressTableTest, FieldsAndLinesLongerThanABlockKeepTheRules) {
  std::string upper(5000, 'Q'), lower(5000, 'q');
  upper[1234] = 'z';
  lower[1234] = 'z';
  const std::string text = upper + " first\r\n" + std::string(7000, 'n') + "\n192.0.2.1 " +
                           std::string(6000, 'r') + "\r\n" + lower + " second\n" + upper + "\n";
  for (const std::size_t bytes : {7, 100, 4096, 1 << 20}) {
    for (const std::size_t threads : {1, 3}) {
      for (const bool inOrder : {false, true}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes a block, " << threads << " threads, "
                                        << (inOrder ? "in order" : "at offsets"));
        TBlockOptions options{bytes, threads};
        options.readInOrder = inOrder;
        EXPECT_EQ(test::RewriteNamingEveryOtherRow(text, options), test::ReferenceRewrite(text));
      }
    }
  }
}

TEST(AddressTableTest, MatchesAPlainRewriteOnRealLogs) {
  TVK_REQUIRE_REAL_LOGS();
  std::mt19937 random(20261222);
  for (const auto& entry : std::filesystem::directory_iterator(test::RealLogsFolder())) {
    if (entry.path().extension() == ".md") continue;
    std::string text = test::ReadFile(entry.path().string());
    // A few bytes turned into breaks and spaces, to move lines and fields.
    for (int flip = 0; flip < 20 && !text.empty(); ++flip)
      text[random() % text.size()] = "\r\n "[flip % 3];
    SCOPED_TRACE(entry.path().string());
    EXPECT_TRUE(test::RewriteNamingEveryOtherRow(text) == test::ReferenceRewrite(text));
    EXPECT_TRUE(test::RewriteNamingEveryOtherRow(text, {65536, 4}) == test::ReferenceRewrite(text));
  }
}

// A block's lines whose names are far longer than their addresses: its
// output goes out in parts, every one of them, whichever way it was read.
TEST(AddressTableTest, ABlockWhoseOutputPassesSixteenMebibytesIsWrittenWhole) {
  std::string text;
  std::string expected;
  const std::string name = std::string(480, 'n') + ".example";
  for (int i = 0; text.size() < (std::size_t{1} << 20) - 64; ++i) {
    const std::string address = "192.0.2." + std::to_string(i % 200);
    text += address + " " + std::to_string(i) + "\n";
    expected += name + address + " " + std::to_string(i) + "\r\n";
  }
  ASSERT_GT(expected.size(), std::size_t{20} << 20);
  for (const std::size_t threads : {1, 3}) {
    for (const bool inOrder : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << threads << " threads, " << (inOrder ? "in order" : "at offsets"));
      TBlockOptions options{std::size_t{1} << 20, threads};
      options.readInOrder = inOrder;
      const std::string out = Rewritten(
          text,
          [&](TAddressTable& table) {
            for (std::int32_t row = 0; row < table.RowCount(); ++row) {
              table.SetValue(row, name + std::string(table.Key(row)));
            }
          },
          options);
      EXPECT_EQ(out.size(), expected.size());
      EXPECT_TRUE(out == expected);
    }
  }
}

// A field longer than a read-back piece (64 KiB) whose spelling varies: each
// line takes its last spelling, read back from the log piece by piece.
TEST(AddressTableTest, ALongFieldReadBackIsItsLastSpellingWhole) {
  std::mt19937 random(23);
  std::string lower(200 << 10, 'a');
  for (char& c : lower) c = static_cast<char>('a' + random() % 26);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string text = upper + " one\n" + lower + " two\n";
  const std::string expected = lower + " one\r\n" + lower + " two\r\n";
  for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{4096}}) {
    SCOPED_TRACE(testing::Message() << bytes << " bytes a block");
    EXPECT_TRUE(Rewritten(text, [](TAddressTable&) {}, {bytes, 2}) == expected);
  }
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

TEST(AddressTableTest, UnresolvedRowsTakeTheLastSpellingEverywhere) {
  EXPECT_EQ(Rewritten("Host-A x\nhost-a y\n", [](TAddressTable&) {}), "host-a x\r\nhost-a y\r\n");
}

}  // namespace
}  // namespace tvk
