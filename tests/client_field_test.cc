/*
 * Checks which field of a log line counts as the client, and that a rewrite changes that field and
 * nothing else on the line. Sample text is loaded as log lines with a field rule, one pass gathers
 * the clients into a table, rows that are addresses get a made-up name, and a second pass writes
 * the lines out. Expected results are either listed by hand or, for random input, worked out by a
 * slower second statement of the rule that uses the same address parser. The last test covers the
 * advice given when the chosen field held no address.
 */
#include "log/client_field.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log/address_table.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "resolve/resolver.h"
#include "tests/reference_rewrite.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

// Fields count from 1. The predicate is ConvertAddress, which Rewritten and PlainRewrite also
// call, so all three agree on what an address is.
TFieldRule Rule(int field, bool forwarded = false) {
  TFieldRule rule;
  rule.field = field;
  rule.forwarded = forwarded;
  rule.isAddress = [](std::string_view text) { return ConvertAddress(text).has_value(); };
  return rule;
}

// Both passes with the rule; every address a row names becomes
// "<address>.name".
std::string Rewritten(const std::string& text, const TFieldRule& rule,
                      const TBlockOptions& options = {}) {
  TLogLines lines = TLogLines::FromText(text, options);
  // The rule must be set before the table is built, because both passes find the client by it.
  lines.SetFieldRule(rule);
  TAddressTable table = BuildAddressTable(lines);
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    if (ConvertAddress(table.Key(row))) table.SetValue(row, std::string(table.Key(row)) + ".name");
  }
  std::string out;
  RewriteLines(lines, table, [&out](std::string_view chunk) { out.append(chunk); });
  return out;
}

// Without options the client is the first field: the bytes before the
// first space (0x20), none when the line has no space or begins with one.
TEST(ClientFieldTest, TheFirstFieldIsEverythingBeforeTheFirstSpace) {
  const struct {
    std::string_view line;
    std::string_view field;  // empty: none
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
    // A default rule stands for a run without options: field 1, no forwarded list.
    const std::optional<TFieldSpan> span = FindClientField(c.line, TFieldRule{});
    // No span compares as an empty view, which is how the rows with an empty field are checked.
    EXPECT_EQ(span ? c.line.substr(span->at, span->size) : std::string_view(), c.field);
    if (span) {
      EXPECT_EQ(span->at, 0u);
    }
  }
}

// What each format's line becomes: only the client is replaced, every
// other byte stays.
TEST(ClientFieldTest, LinesAndRulesAndWhatTheyBecome) {
  const struct {
    std::string line;
    int field;
    bool forwarded;
    std::string written;
    const char* note;
  } cases[] = {
      {"192.0.2.1 - - [x] \"GET /\" 200 1", 1, false, "192.0.2.1.name - - [x] \"GET /\" 200 1",
       "common"},
      {"www.example.org:443 192.0.2.7 - - [x] \"GET /\" 200 1", 2, false,
       "www.example.org:443 192.0.2.7.name - - [x] \"GET /\" 200 1", "vhost_combined, --field 2"},
      {"www.example.org:443 192.0.2.7 - - x", 1, false, "www.example.org:443 192.0.2.7 - - x",
       "vhost_combined without --field: nothing to look up"},
      {"a b", 3, false, "a b", "fewer fields than asked for"},
      {"a b 192.0.2.1", 3, false, "a b 192.0.2.1", "the last field has no space after it"},
      {"a  192.0.2.1 x", 2, false, "a  192.0.2.1 x", "two spaces: the second field is empty"},
      {"a  192.0.2.1 x", 3, false, "a  192.0.2.1.name x", "and the third is the address"},
      {"198.51.100.4 - - x", 1, true, "198.51.100.4.name - - x", "a forwarded list of one"},
      {"198.51.100.4, 10.0.0.2 - - x", 1, true, "198.51.100.4.name, 10.0.0.2 - - x",
       "a list of two"},
      {"198.51.100.4, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5 - - x", 1, true,
       "198.51.100.4.name, 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5 - - x", "a list of five"},
      {"198.51.100.4, - - x", 1, true, "198.51.100.4.name, - - x", "a trailing comma"},
      {"2001:db8::1, 10.0.0.2 - - x", 1, true, "2001:db8::1.name, 10.0.0.2 - - x", "IPv6 first"},
      {"unknown, 198.51.100.4, 10.0.0.2 - - x", 1, true,
       "unknown, 198.51.100.4.name, 10.0.0.2 - - x",
       "unknown is skipped: the first address is the client"},
      {"unknown, unknown - - x", 1, true, "unknown, unknown - - x", "no address in the list"},
      {"host.example, 198.51.100.4 - - x", 1, true, "host.example, 198.51.100.4.name - - x",
       "a name in the list is no address either"},
      {"- 198.51.100.4 x", 1, true, "- 198.51.100.4 x",
       "the list ends at an element with no comma"},
      {"vhost 198.51.100.4, 10.0.0.2 - - x", 2, true, "vhost 198.51.100.4.name, 10.0.0.2 - - x",
       "a list in the second field"},
      {"198.51.100.4", 1, true, "198.51.100.4.name", "a list that runs to the line's end"},
      {"198.51.100.4,10.0.0.2 - - x", 1, true, "198.51.100.4,10.0.0.2 - - x",
       "commas without spaces make one element, no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // The input line ends with "\n" and the expected one with "\r\n", because the rewrite ends its
    // lines that way.
    EXPECT_EQ(Rewritten(c.line + "\n", Rule(c.field, c.forwarded)), c.written + "\r\n");
  }
}

// The rule written plainly, for the random test below.
std::string PlainRewrite(const std::string& text, int field, bool forwarded) {
  std::string out;
  for (const std::string& line : test::SplitLines(text)) {
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ' ') starts.push_back(i + 1);
    }
    std::string written = line;
    if (static_cast<int>(starts.size()) > field - (forwarded ? 1 : 0)) {
      for (std::size_t k = static_cast<std::size_t>(field - 1); k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : line.size();
        if (!forwarded && k + 1 >= starts.size()) break;
        // The element stops before the space that follows it, or at the line's end when it is the
        // last.
        std::string element = line.substr(starts[k], end - starts[k]);
        const bool comma = !element.empty() && element.back() == ',';
        // One trailing comma belongs to the list, not to the address. Since the element is now
        // shorter, the tail copied below still begins with that comma.
        if (forwarded && comma) element.pop_back();
        if (!element.empty() && ConvertAddress(element)) {
          written = line.substr(0, starts[k]) + element + ".name" +
                    line.substr(starts[k] + element.size());
          break;
        }
        if (!forwarded || !comma) break;
      }
    }
    out += written + "\r\n";
  }
  return out;
}

// Random lines of addresses, names, commas and spaces, in blocks of every
// tiny size, read at offsets and in order: the passes as the plain rule.
TEST(ClientFieldTest, MatchesThePlainRuleOnRandomLinesInEveryBlock) {
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 random(20261224);
  const char* words[] = {"192.0.2.1", "198.51.100.4,", "unknown,", "2001:db8::1", "h.example", "-",
                         "",          "10.0.0.2,",     "x"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int line = 0; line < 6; ++line) {
      // Zero to five words, each followed by a space. The empty word in the list yields leading
      // and doubled spaces, and so empty fields.
      const int count = static_cast<int>(random() % 6);
      for (int w = 0; w < count; ++w) text += std::string(words[random() % std::size(words)]) + " ";
      // Half the lines end with a word that may be an address, no space after it.
      text += random() % 2 == 0 ? "tail" : words[random() % std::size(words)];
      text += "\n";
    }
    const int field = 1 + static_cast<int>(random() % 3);
    const bool forwarded = random() % 2 == 0;
    TBlockOptions options{2 + random() % 40, 1 + random() % 3};
    options.readInOrder = random() % 2 == 0;
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(text) << " field " << field
                 << (forwarded ? " forwarded" : "") << ", blocks of " << options.blockBytes);
    // ASSERT ends the test at the first mismatch, so the trace shows one failing input rather than
    // hundreds.
    ASSERT_EQ(Rewritten(text, Rule(field, forwarded), options),
              PlainRewrite(text, field, forwarded));
  }
}

TEST(ClientFieldTest, TheHintNamesTheFieldThatHoldsTheClient) {
  const std::string vhost =
      "www.example.org:443 192.0.2.7 - - [x] a\nwww.example.org:80 198.51.100.2 - - b\n";
  const std::string forwarded = "198.51.100.4, 10.0.0.2 - - a\n192.0.2.9, 10.0.0.2 - - b\n";
  const std::string rewritten = "one.example - - a\ntwo.example - - b\nthree.example - - c\n";
  const struct {
    std::string sample;
    TFieldRule rule;
    // Holds nullopt where no hint may be given, so the comparison below checks both the silence
    // and the exact wording.
    std::optional<std::string> hint;
    const char* note;
  } cases[] = {
      {vhost, Rule(1),
       "No client field was an address, but field 2 of most lines is one: ask for it with --field "
       "2",
       "vhost_combined read as common"},
      {forwarded, Rule(1),
       "No client field was an address, but field 1 of most lines is a forwarded-for list: ask for "
       "it "
       "with --field 1 --forwarded",
       "a forwarded-for list first"},
      {rewritten, Rule(1), std::nullopt, "a log already rewritten: no hint"},
      {vhost, Rule(2), std::nullopt, "the field asked for already"},
      {"", Rule(1), std::nullopt, "nothing to look at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(FieldHint(c.sample, c.rule), c.hint);
  }
}

}  // namespace
}  // namespace tvk
