// Where a line's client is: the field the table keys the line by and the
// rewrite replaces. By default the first field, the bytes before the first
// space; with --field N the N-th of the fields that single spaces separate
// (vhost_combined logs put the client second); with --forwarded, the first
// address of a forwarded-for list that begins there. Pure functions and a
// small scanner for lines fed in pieces; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/key_fold.h"

namespace tvk {

constexpr int MinField = 1;
constexpr int MaxField = 16;

struct TFieldRule {
  int field = MinField;    // which space-separated field, from 1
  bool forwarded = false;  // the field begins a forwarded-for list
  // Whether a text is an address (the resolver's rule, passed down); needed
  // for forwarded lists only.
  std::function<bool(std::string_view)> isAddress;
};

// Where the client is in a line, or nothing.
struct TFieldSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The client's bytes in the line. The N-th field is the bytes after the
// (N-1)-th space up to the N-th: a line with fewer spaces has none (as a
// line with no space has no first field), and an empty field is none.
//
// A forwarded-for list is elements separated by single spaces, each but the
// last ended by a comma ("198.51.100.4, 10.0.0.2"): it goes on while an
// element ends with a comma, and ends after the first element that does
// not. The client is the first element that is an address without its
// comma ("unknown," and the like are skipped); a list with none has no
// client, and a line whose list runs to its end takes its last element as
// it stands.
std::optional<TFieldSpan> FindClientField(std::string_view line, const TFieldRule& rule);

// The same for a line that comes in pieces, fed in order, with bounded
// memory: the digest of the client's bytes (and its first bytes, enough to
// tell one short enough to be an address), whatever its length.
class TFieldScanner {
 public:
  explicit TFieldScanner(const TFieldRule& rule) : rule_(&rule) {}
  void Feed(std::string_view piece);
  // The line has ended: what the client is, if the line has one.
  std::optional<TFieldSpan> End();
  // Once End gave a span: the client's first bytes (all of a short one)
  // and the digester of all of them.
  const std::string& Start() const { return start_; }
  const TFieldDigester& Digester() const { return digester_; }

 private:
  void TakeFieldBytes(std::string_view bytes);
  void EndElement(bool lineEnds);

  const TFieldRule* rule_;
  std::size_t offset_ = 0;  // of the next byte in the line
  int spaces_ = 0;
  bool inField_ = false;
  bool done_ = false;
  std::optional<TFieldSpan> found_;
  std::size_t elementAt_ = 0;
  std::string start_;  // the element's first bytes, up to one more than an address has
  char lastByte_ = '\0';
  TFieldDigester digester_;
};

// The line that tells a user whose log has no address where its clients
// are: when most of a sample of lines have an address in another field
// (or a forwarded-for list there), which one and how to ask for it; nothing
// otherwise.
std::optional<std::string> FieldHint(std::string_view sample, const TFieldRule& rule);

}  // namespace tvk
