#include "log/client_field.h"

#include <cstring>

#include "base/address_limits.h"
#include "log/line_blocks.h"

namespace tvk {
namespace {

// The fields the hint looks at, and how many lines of the sample.
constexpr int HintFields = 4;
constexpr std::size_t HintLines = 200;

// The byte after the (count)-th space from at, or nothing.
std::optional<std::size_t> AfterSpaces(std::string_view line, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) return std::nullopt;
    at = space + 1;
  }
  return at;
}

std::string_view WithoutComma(std::string_view element) {
  return element.ends_with(',') ? element.substr(0, element.size() - 1) : element;
}

bool IsAddress(const TFieldRule& rule, std::string_view text) {
  return !text.empty() && text.size() <= MaxAddressText && rule.isAddress && rule.isAddress(text);
}

std::optional<TFieldSpan> ForwardedClient(std::string_view line, std::size_t at,
                                          const TFieldRule& rule) {
  for (;;) {
    const std::size_t space = line.find(' ', at);
    const std::string_view element =
        line.substr(at, space == std::string_view::npos ? line.npos : space - at);
    const std::string_view client = WithoutComma(element);
    if (IsAddress(rule, client)) return TFieldSpan{at, client.size()};
    if (!element.ends_with(',') || space == std::string_view::npos) return std::nullopt;
    at = space + 1;
  }
}

}  // namespace

std::optional<TFieldSpan> FindClientField(std::string_view line, const TFieldRule& rule) {
  const std::optional<std::size_t> at = AfterSpaces(line, rule.field - 1);
  if (!at) return std::nullopt;
  if (rule.forwarded) return ForwardedClient(line, *at, rule);
  const std::size_t space = line.find(' ', *at);
  if (space == std::string_view::npos || space == *at) return std::nullopt;
  return TFieldSpan{*at, space - *at};
}

// Runs of bytes at a time: up to the next space before the field, and the
// field's bytes up to its next space, so that a field of any length costs
// a scan and its digest.
void TFieldScanner::Feed(std::string_view piece) {
  while (!piece.empty() && !done_) {
    if (!inField_ && spaces_ == rule_->field - 1) {
      inField_ = true;
      elementAt_ = offset_;
    }
    const void* found = std::memchr(piece.data(), ' ', piece.size());
    const std::size_t run =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece.data())
              : piece.size();
    if (inField_) TakeFieldBytes(piece.substr(0, run));
    offset_ += run;
    piece.remove_prefix(run);
    if (piece.empty()) return;
    ++offset_;
    piece.remove_prefix(1);
    if (inField_) {
      EndElement(false);
    } else {
      ++spaces_;
    }
  }
}

// The element's first bytes (one more than an address has, so that a
// longer one is told apart), its last byte and the digest of all of them.
void TFieldScanner::TakeFieldBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t keep = MaxAddressText + 2;
  if (start_.size() < keep) start_.append(bytes.substr(0, keep - start_.size()));
  lastByte_ = bytes.back();
  digester_.Add(bytes);
}

// A plain field is complete at its space; a list element decides, at its
// space or at the line's end, whether it is the client, the list goes on
// or the list has ended without one.
void TFieldScanner::EndElement(bool lineEnds) {
  const std::uint64_t length = digester_.Length();
  if (!rule_->forwarded) {
    done_ = true;
    if (!lineEnds && length > 0) found_ = TFieldSpan{elementAt_, static_cast<std::size_t>(length)};
    return;
  }
  const bool comma = length > 0 && lastByte_ == ',';
  const std::string_view client = WithoutComma(start_);
  if (length <= MaxAddressText + 1 && IsAddress(*rule_, client)) {
    done_ = true;
    found_ = TFieldSpan{elementAt_, client.size()};
    start_ = std::string(client);
    digester_ = TFieldDigester();
    digester_.Add(start_);
    return;
  }
  if (!comma || lineEnds) {
    done_ = true;
    return;
  }
  start_.clear();
  lastByte_ = '\0';
  digester_ = TFieldDigester();
  elementAt_ = offset_;
}

std::optional<TFieldSpan> TFieldScanner::End() {
  if (!done_ && inField_) EndElement(true);
  return found_;
}

std::optional<std::string> FieldHint(std::string_view sample, const TFieldRule& rule) {
  std::size_t lines = 0;
  std::size_t plain[HintFields + 1] = {};
  std::size_t listed[HintFields + 1] = {};
  for (TLineCursor cursor(sample); !cursor.Done() && lines < HintLines;) {
    const std::string_view line = cursor.Next();
    if (line.empty()) continue;
    ++lines;
    for (int field = MinField; field <= HintFields; ++field) {
      TFieldRule probe = rule;
      probe.field = field;
      probe.forwarded = false;
      const std::optional<TFieldSpan> span = FindClientField(line, probe);
      if (span && IsAddress(rule, line.substr(span->at, span->size))) ++plain[field];
      probe.forwarded = true;
      const std::optional<std::size_t> at = AfterSpaces(line, field - 1);
      const std::size_t space = at ? line.find(' ', *at) : std::string_view::npos;
      if (at && space != std::string_view::npos && line[space - 1] == ',' &&
          FindClientField(line, probe)) {
        ++listed[field];
      }
    }
  }
  for (int field = MinField; field <= HintFields; ++field) {
    const bool isOurs = field == rule.field;
    if (2 * listed[field] > lines && !(isOurs && rule.forwarded)) {
      return "No client field was an address, but field " + std::to_string(field) +
             " of most lines is a forwarded-for list: ask for it with --field " +
             std::to_string(field) + " --forwarded";
    }
    if (2 * plain[field] > lines && !isOurs) {
      return "No client field was an address, but field " + std::to_string(field) +
             " of most lines is one: ask for it with --field " + std::to_string(field);
    }
  }
  return std::nullopt;
}

}  // namespace tvk
