// The table of distinct first fields of a log, in order of first appearance,
// each with the text that will stand in its place, and the two passes over
// the log that fill it and rewrite the lines from it. Built and used on the
// main thread (the passes spread their blocks over worker threads inside);
// while lookups run, each lookup reads and writes only its own row's value
// (see resolve/).
//
// The log is never held: pass 1 reads it and keeps, per distinct field, a
// copy of a field short enough to be an address (its last spelling) or,
// for a longer one, only its length, a keyed digest and where it occurs;
// pass 2 reads it again and writes every line with its field replaced. A
// long field whose spelling varies is read back from the log where pass 2
// needs its last spelling.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/address_limits.h"
#include "base/memory_limits.h"
#include "log/key_fold.h"
#include "log/log_lines.h"

namespace tvk {

// The bytes of the line before its first space (0x20); empty when the line
// has no space or begins with one. Only the space byte separates fields.
std::string_view FirstField(std::string_view line);

// Keys are equal when they are equal ignoring ASCII letter case.
class TAddressTable {
 public:
  TAddressTable();
  ~TAddressTable();
  TAddressTable(TAddressTable&&) noexcept;
  TAddressTable& operator=(TAddressTable&&) noexcept;

  std::int32_t RowCount() const { return static_cast<std::int32_t>(rows_.size()); }
  // A short key as last spelled; empty for a key too long to be an
  // address, which is never looked up.
  std::string_view Key(std::int32_t row) const { return rows_[Index(row)].key; }
  // The value: a name once set, else the key (empty for a long key).
  std::string_view Value(std::int32_t row) const {
    const TRow& r = rows_[Index(row)];
    return r.valueSet ? std::string_view(r.value) : r.key;
  }
  void SetValue(std::int32_t row, std::string value) {
    rows_[Index(row)].value = std::move(value);
    rows_[Index(row)].valueSet = true;
  }
  bool IsLong(std::int32_t row) const { return rows_[Index(row)].longIndex >= 0; }
  // The row of a key at most MaxAddressText long, or -1.
  std::int32_t FindShort(std::string_view key) const;
  // About the bytes the table takes and will take: its rows, their keys and
  // index, room for their next growth, and for each address a share for
  // its name and its lookup.
  std::size_t MemoryBytes() const;

 private:
  friend class TTableBuilder;
  friend class TLineRewriter;

  struct TRow {
    std::string_view key;  // short keys: in keyBytes_; long keys: empty
    std::string value;
    bool valueSet = false;
    std::int32_t longIndex = -1;
  };
  // A key too long to keep: identified by its length and the digest of its
  // folded bytes, and read back from the log where needed.
  struct TLongKey {
    std::int32_t row;
    std::uint64_t length;
    std::uint64_t firstAt;  // where it first occurs in the log
    std::uint64_t lastAt;   // where its last spelling is
    TDigest firstSpelling;  // digest of the first occurrence as spelled
    bool varied = false;    // spelled otherwise somewhere: lines take lastAt's
  };
  struct TLongId {
    std::uint64_t length;
    TDigest folded;
    bool operator==(const TLongId&) const = default;
  };
  struct TLongIdHash {
    std::size_t operator()(const TLongId& id) const noexcept {
      return static_cast<std::size_t>(id.folded.low ^ (id.length * 0x9E3779B97F4A7C15ull));
    }
  };

  static std::size_t Index(std::int32_t row) { return static_cast<std::size_t>(row); }
  // Copies a short key into the table's own storage, which never moves.
  std::string_view Keep(std::string_view key);

  std::vector<TRow> rows_;
  TFoldedKeyIndex rowOfShortKey_;  // short keys' rows, by their key
  std::vector<TLongKey> longKeys_;
  std::unordered_map<TLongId, std::int32_t, TLongIdHash> longKeyOf_;
  // The field of every line that came in pieces (longer than a block), by
  // where the line starts, so pass 2 knows its row before the field ends.
  struct TPieceField {
    std::uint64_t lineAt = 0;
    std::int32_t row = 0;
    std::uint64_t fieldAt = 0;  // in the line
    std::uint64_t length = 0;
  };
  std::vector<TPieceField> pieceFields_;
  std::deque<std::string> keyBytes_;  // blocks of short keys' bytes
  std::size_t keyBytesFree_ = 0;
  std::size_t addressRows_ = 0;  // rows whose key is an address, to be looked up
};

// Pass 1: one row per distinct non-empty first field, in order of first
// appearance; a key met again in another letter case takes that spelling.
// Each value starts equal to its key. Counts the lines. Throws the source's
// TRunError for a read that fails. Under a limit on the process's memory
// (a memory cgroup's), the table may take three quarters of what the
// limit leaves when the pass starts (the blocks and the lookups' other
// needs fit in the rest): past that the pass fails with TRunError "Cannot
// read file "<path>". It has more distinct clients than the memory limit
// (<limit>) allows", rather than the process being killed later.
TAddressTable BuildAddressTable(TLogLines& lines,
                                std::optional<TMemoryLimit> limit = ProcessMemoryLimit());

// Pass 2: writes every line to sink, in order and in blocks of about a
// megabyte, with its row's value in place of its first field, followed by
// CR LF; lines with an empty first field are written as they were. The
// table must have been built from these lines. Then checks that the input
// did not change since pass 1 (TRunError "Cannot read file ... The log
// changed while it was read (...)").
void RewriteLines(TLogLines& lines, const TAddressTable& table,
                  const std::function<void(std::string_view)>& sink);

}  // namespace tvk
