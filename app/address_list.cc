/*
 * Converts between address tables and plain text lists, in both directions. A list read from a
 * source goes in chunks through a reader that splits lines, parses each one and collects the
 * result; that vector can then be turned into log-like text from which a table is built. Wherever
 * addresses are gathered, they are rewritten in one standard form before the duplicate check, so
 * two spellings of an address count once and the first appearance sets the order.
 */
#include "app/address_list.h"

#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/address_limits.h"
#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "resolve/resolver.h"

namespace tvk {
namespace {

constexpr std::string_view LineBreak = "\r\n";
constexpr std::string_view Blanks = " \t";

// Collects the distinct addresses of the list's lines, as they come.
class TListReader {
 public:
  explicit TListReader(const std::string& path) : path_(path) {}

  // The unfinished line and the CR flag outlive a call, so a chunk may end anywhere: "a\r"
  // followed by "\nb" still gives two lines, not three.
  void Feed(std::string_view bytes) {
    for (const char byte : bytes) {
      if (byte == '\n' || byte == '\r') {
        // CR LF is one break: the LF after a CR ends no line of its own.
        if (!(byte == '\n' && lastWasCr_)) EndLine();
        lastWasCr_ = byte == '\r';
        continue;
      }
      lastWasCr_ = false;
      // Past anything an address could be, the line only needs to be shown.
      if (line_.size() <= MaxAddressText + LongestQuote) line_.push_back(byte);
    }
  }

  // A last line without a break still counts. The list is moved out, so this is called once, after
  // all input.
  std::vector<std::string> Finish() {
    if (!line_.empty()) EndLine();
    return std::move(addresses_);
  }

 private:
  static constexpr std::size_t LongestQuote = 80;

  // Blank lines are counted too, so the number in an error message matches the line in the list.
  void EndLine() {
    ++lineNumber_;
    std::string_view text(line_);
    const std::size_t start = text.find_first_not_of(Blanks);
    if (start != std::string_view::npos) {
      text = text.substr(start, text.find_last_not_of(Blanks) - start + 1);
      const std::optional<TIpAddress> address =
          text.size() <= MaxAddressText ? ConvertAddress(text) : std::nullopt;
      if (!address) Fail(text);
      // Fail does not return, so the address holds a value here.
      std::string written = AddressText(*address);
      if (seen_.insert(written).second) addresses_.push_back(std::move(written));
    }
    line_.clear();
  }

  [[noreturn]] void Fail(std::string_view text) const {
    std::string message = "Cannot read address list \"";
    message.append(path_ == StandardInputName ? "standard input" : FullPath(path_));
    message.append("\" line ").append(std::to_string(lineNumber_)).append(". \"");
    message.append(QuotedForMessage(text)).append("\" is no address");
    throw TRunError(message);
  }

  // Held by reference: the path must outlive the reader.
  const std::string& path_;
  std::string line_;
  bool lastWasCr_ = false;
  std::size_t lineNumber_ = 0;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> addresses_;
};

}  // namespace

std::vector<std::string> DistinctAddresses(const TAddressTable& table) {
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    const std::optional<TIpAddress> address = ConvertAddress(table.Key(row));
    if (!address) continue;
    std::string written = AddressText(*address);
    if (seen.insert(written).second) addresses.push_back(std::move(written));
  }
  return addresses;
}

std::string AddressListText(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text.append(address).append(LineBreak);
  return text;
}

std::vector<std::string> ReadAddressList(TLogSource& source, const std::string& path) {
  TListReader reader(path);
  std::vector<char> chunk(std::size_t{1} << 20);
  source.Rewind();
  // A read of zero bytes ends the loop.
  while (const std::size_t got = source.Read(chunk.data(), chunk.size())) {
    reader.Feed(std::string_view(chunk.data(), got));
  }
  return reader.Finish();
}

TAddressTable TableOfAddresses(const std::vector<std::string>& addresses) {
  // A line of its own for each address, with the space that ends a first
  // field: the table is built as a log's is.
  std::string text;
  for (const std::string& address : addresses) text.append(address).append(" -\n");
  TLogLines lines = TLogLines::FromText(std::move(text));
  return BuildAddressTable(lines, std::nullopt);
}

std::string NamedListText(const TAddressTable& table) {
  std::string text;
  for (std::int32_t row = 0; row < table.RowCount(); ++row) {
    const bool named = table.Value(row) != table.Key(row);
    text.append(table.Key(row)).append(" ").append(named ? table.Value(row) : "-");
    text.append(LineBreak);
  }
  return text;
}

}  // namespace tvk
