#include "log/address_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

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

std::string Rewritten(const std::string& text, const std::function<void(TAddressTable&)>& resolve) {
  TLogLines lines = TLogLines::FromText(text);
  TAddressTable table = BuildAddressTable(lines);
  resolve(table);
  RewriteLines(lines, table);
  std::string out;
  lines.WriteText([&out](std::string_view chunk) { out.append(chunk); });
  return out;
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
    const TLogLines lines = TLogLines::FromText(c.text);
    EXPECT_EQ(RowsOf(BuildAddressTable(lines)), c.rows);
  }
}

TEST(AddressTableTest, ValueForFindsKeysIgnoringCase) {
  const TLogLines lines = TLogLines::FromText("Host-A x\n192.0.2.1 y\n");
  const TAddressTable table = BuildAddressTable(lines);
  EXPECT_EQ(table.ValueFor("HOST-a"), "Host-A");
  EXPECT_EQ(table.ValueFor("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(table.ValueFor("192.0.2.2"), "");
  EXPECT_EQ(table.ValueFor(""), "");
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

// Collected in pieces on threads, first appearance and the last spelling
// must hold across the pieces as they do within one.
TEST(AddressTableTest, PiecesKeepOrderAndSpellingAcrossTheirBounds) {
  std::string filler;
  for (int i = 0; i < 20; ++i) filler += "ffff\n";
  const std::string text = "b 1\na 2\n" + filler + "c 3\nA 4\nb 5\n" + filler + "d 6\n";
  for (const std::size_t pieces : {1, 2, 3, 5, 16}) {
    SCOPED_TRACE(pieces);
    TLogLines lines = TLogLines::FromText(text, pieces);
    TAddressTable table = BuildAddressTable(lines, pieces);
    EXPECT_EQ(RowsOf(table),
              (std::vector<TKeyValue>{{"b", "b"}, {"A", "A"}, {"c", "c"}, {"d", "d"}}));
    for (std::int32_t row = 0; row < table.RowCount(); ++row) {
      table.SetValue(row, "host-" + std::string(table.Key(row)) + ".example");
    }
    RewriteLines(lines, table);
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {0, "host-b.example 1"},  {1, "host-A.example 2"},  {2, "ffff"},
        {22, "host-c.example 3"}, {23, "host-A.example 4"}, {24, "host-b.example 5"},
        {45, "host-d.example 6"},
    };
    for (const auto& [line, content] : expected) {
      SCOPED_TRACE(line);
      EXPECT_EQ(lines.Line(line), content);
    }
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
      {'A', 'a', true},   {'Z', 'z', true},     {'m', 'M', true},
      {'@', '`', false},  {'[', '{', false},    {'1', '2', false},
      {'a', 'b', false},  {'\xC4', '\xE4', false},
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
        const TLogLines lines = TLogLines::FromText(one + " x\n" + two + " y\n");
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
  const auto key = [](int k) { return "10." + std::to_string(k / 256) + ".x." + std::to_string(k % 256); };
  std::string text;
  for (int k = 0; k < Keys; ++k) text += key(k) + " a\n";
  for (int k = Keys - 1; k >= 0; k -= 7) text += key(k) + " b\n";
  const TLogLines lines = TLogLines::FromText(text, 3);
  const TAddressTable table = BuildAddressTable(lines, 3);
  ASSERT_EQ(table.RowCount(), Keys);
  for (int k = 0; k < Keys; ++k) {
    ASSERT_EQ(table.FindRow(key(k)), k) << key(k);
    ASSERT_EQ(table.Key(k), key(k));
  }
  EXPECT_EQ(table.FindRow("10.0.X.0"), 0) << "found ignoring case";
  EXPECT_EQ(table.FindRow("10.0.x.256"), -1);
}

TEST(AddressTableTest, MatchesAPlainRewriteOnRandomLogs) {
  std::mt19937 random(20261222);
  std::string alphabet = "aA1.: \t\r\n=";
  alphabet += '\0';
  for (int round = 0; round < 300; ++round) {
    std::string text(random() % 400, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_EQ(test::RewriteNamingEveryOtherRow(text, 1 + round % 5), test::ReferenceRewrite(text));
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
  }
}

TEST(AddressTableTest, UnresolvedRowsTakeTheLastSpellingEverywhere) {
  EXPECT_EQ(Rewritten("Host-A x\nhost-a y\n", [](TAddressTable&) {}), "host-a x\r\nhost-a y\r\n");
}

}  // namespace
}  // namespace tvk
