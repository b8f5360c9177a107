#include "log/log_passes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <random>

#include "log/address_table.h"
#include "log/log_lines.h"
#include "tests/reference_rewrite.h"
#include "tests/table_rows.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::RowsOf;
using test::TKeyValue;

std::string Rewritten(const std::string& text, const std::function<void(TAddressTable&)>& resolve,
                      const TBlockOptions& options = {}) {
  TLogLines lines = TLogLines::FromText(text, options);
  TAddressTable table = BuildAddressTable(lines);
  resolve(table);
  std::string out;
  RewriteLines(lines, table, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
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

TEST(LogPassesTest, RewriteReplacesOnlyFirstFieldsWithARow) {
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
TEST(LogPassesTest, BlocksKeepOrderAndSpellingAcrossTheirBounds) {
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

// Random logs of few bytes (breaks, spaces, letters in both cases, NUL),
// some with fields longer than an address can be, in blocks of every tiny
// size: the whole path against the plain rewrite.
TEST(LogPassesTest, MatchesAPlainRewriteOnRandomLogs) {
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
    if (round % 2 == 0) {
      TRewriteOptions keep;
      keep.keepAddress = true;
      ASSERT_EQ(test::RewriteNamingEveryOtherRow(
                    text, blocks[static_cast<std::size_t>(round / 2) % blocks.size()], keep),
                test::ReferenceRewrite(text, "\r\n", true));
    }
  }
}

// A field longer than any block, in two spellings, and lines longer than
// every buffer, with and without a field: the last spelling everywhere.
TEST(LogPassesTest, FieldsAndLinesLongerThanABlockKeepTheRules) {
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

TEST(LogPassesTest, MatchesAPlainRewriteOnRealLogs) {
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
TEST(LogPassesTest, ABlockWhoseOutputPassesSixteenMebibytesIsWrittenWhole) {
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
TEST(LogPassesTest, ALongFieldReadBackIsItsLastSpellingWhole) {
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

TEST(LogPassesTest, UnresolvedRowsTakeTheLastSpellingEverywhere) {
  EXPECT_EQ(Rewritten("Host-A x\nhost-a y\n", [](TAddressTable&) {}), "host-a x\r\nhost-a y\r\n");
}

// Every way pass 2 writes a line ends it with the options' break: a run of
// empty lines, a whole line, and a line longer than a block, which comes in
// pieces (with a short field, a long one in two spellings, or none).
TEST(LogPassesTest, EveryLineEndsWithTheOptionsBreak) {
  const std::string upper(300, 'Q'), lower(300, 'q');
  const std::string text = "\n\n192.0.2.1 a\r\n" + upper + " x\n" + std::string(500, 'n') +
                           "\r\r\n192.0.2.1 " + std::string(400, 'r') + "\n" + lower +
                           " y\n\n\nlast";
  for (const std::string_view lineBreak : {"\r\n", "\n"}) {
    for (const bool keepAddress : {false, true}) {
      for (const std::size_t bytes : {7, 64, 1 << 20}) {
        for (const std::size_t threads : {1, 3}) {
          SCOPED_TRACE(testing::Message()
                       << testing::PrintToString(lineBreak) << (keepAddress ? ", keeping" : "")
                       << ", " << bytes << " bytes a block, " << threads << " threads");
          EXPECT_EQ(
              test::RewriteNamingEveryOtherRow(text, {bytes, threads}, {lineBreak, keepAddress}),
              test::ReferenceRewrite(text, lineBreak, keepAddress));
        }
      }
    }
  }
}

// Keeping the address: every line as it was, and every line that is not
// empty with one more field, its name or "-", whatever the field rule, the
// break or the blocks; the field is never respelled.
TEST(LogPassesTest, KeepingTheAddressAddsTheNameAsALastField) {
  const struct {
    std::string text;
    int field;
    bool forwarded;
    std::string_view lineBreak;
    std::string expected;
    const char* note;
  } cases[] = {
      {"192.0.2.1 - - a\n198.51.100.1 - - b\n", 1, false, "\r\n",
       "192.0.2.1 - - a one.example\r\n198.51.100.1 - - b -\r\n", "a name, and none"},
      {"no-space\n\n 192.0.2.1 lead\nhost.example x\n\n", 1, false, "\r\n",
       "no-space -\r\n\r\n 192.0.2.1 lead -\r\nhost.example x -\r\n\r\n",
       "no field, a field that is no address; empty lines stay empty"},
      {"192.0.2.1 \n192.0.2.1 last", 1, false, "\r\n",
       "192.0.2.1  one.example\r\n192.0.2.1 last one.example\r\n",
       "a trailing space kept, a last line without a break"},
      {"Host-A x\nhost-a y\n", 1, false, "\r\n", "Host-A x -\r\nhost-a y -\r\n",
       "each line keeps its own spelling"},
      {"www.example.org:443 192.0.2.1 - - x\nshort\n", 2, false, "\r\n",
       "www.example.org:443 192.0.2.1 - - x one.example\r\nshort -\r\n", "--field 2"},
      {"unknown, 192.0.2.1, 10.0.0.2 - - x\nunknown - - y\n", 1, true, "\r\n",
       "unknown, 192.0.2.1, 10.0.0.2 - - x one.example\r\nunknown - - y -\r\n", "--forwarded"},
      {"192.0.2.1 a\r\n\r\nb\r", 1, false, "\n", "192.0.2.1 a one.example\n\nb -\n", "with LF"},
      {"192.0.2.1 " + std::string(300, 'r') + "\n" + std::string(200, 'n') + "\n", 1, false, "\n",
       "192.0.2.1 " + std::string(300, 'r') + " one.example\n" + std::string(200, 'n') + " -\n",
       "lines longer than a block"},
  };
  for (const auto& c : cases) {
    for (const std::size_t bytes : {5, 64, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << c.note << ", " << bytes << " bytes a block");
      TLogLines lines = TLogLines::FromText(c.text, {bytes, 2});
      TFieldRule rule;
      rule.field = c.field;
      rule.forwarded = c.forwarded;
      rule.isAddress = [](std::string_view text) { return text.find_first_of("0123456789") == 0; };
      lines.SetFieldRule(rule);
      TAddressTable table = BuildAddressTable(lines);
      if (const std::int32_t row = table.FindShort("192.0.2.1"); row >= 0) {
        table.SetValue(row, "one.example");
      }
      std::string out;
      RewriteLines(lines, table, [&out](std::string_view bytes) { out.append(bytes); },
                   {c.lineBreak, true});
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace tvk
