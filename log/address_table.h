// The table of distinct client fields of a log, in order of first
// appearance, each with the text that will stand in its place. Pass 1
// (log_passes.h) fills it and pass 2 reads it back; both on the main thread
// (their workers only read it). While lookups run, each lookup reads and
// writes only its own row's value (see resolve/).
//
// A field short enough to be an address is kept as last spelled; a longer
// one only as its length, a keyed digest and where in the log it occurs, so
// that the table grows with the distinct fields and never with the log.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_limits.h"
#include "log/key_fold.h"

namespace tvk {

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
  // The name a lookup set; empty while there is none.
  std::string_view Name(std::int32_t row) const {
    const TRow& r = rows_[Index(row)];
    return r.valueSet ? std::string_view(r.value) : std::string_view();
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

  // What the passes keep and read back.

  // A key too long to keep: identified by its length and the digest of its
  // folded bytes, and read back from the log where needed.
  struct TLongKey {
    std::int32_t row = 0;
    std::uint64_t length = 0;
    std::uint64_t firstAt = 0;  // where it first occurs in the log
    std::uint64_t lastAt = 0;   // where its last spelling is
    TDigest firstSpelling;      // digest of the first occurrence as spelled
    bool varied = false;        // spelled otherwise somewhere: lines take lastAt's
  };
  // The field of a line that came in pieces (longer than a block), by where
  // the line starts, so that pass 2 knows its row before the field ends.
  struct TPieceField {
    std::uint64_t lineAt = 0;
    std::int32_t row = 0;
    std::uint64_t fieldAt = 0;  // in the line
    std::uint64_t length = 0;
  };

  // The row of a short key, added with the key as its value when new; a
  // key met again takes this spelling (every spelling has its length).
  std::int32_t AddShort(std::string_view key);
  // A new row for a long key first met at offset at of the log.
  std::int32_t AddLong(std::uint64_t at, std::uint64_t length, const TDigest& folded,
                       const TDigest& exact);
  // The long key of this length and folded digest, or null.
  TLongKey* FindLong(std::uint64_t length, const TDigest& folded);
  const TLongKey* FindLong(std::uint64_t length, const TDigest& folded) const;
  // The long key of a row for which IsLong holds.
  const TLongKey& LongKeyOf(std::int32_t row) const {
    return longKeys_[static_cast<std::size_t>(rows_[Index(row)].longIndex)];
  }
  // One more row whose key is an address, to be looked up: MemoryBytes
  // counts its share.
  void CountAddressRow() { ++addressRows_; }
  // Recorded in the order of the lines.
  void AddPieceField(const TPieceField& field) { pieceFields_.push_back(field); }
  const std::vector<TPieceField>& PieceFields() const { return pieceFields_; }

 private:
  struct TRow {
    std::string_view key;  // short keys: in keyBytes_; long keys: empty
    std::string value;
    bool valueSet = false;
    std::int32_t longIndex = -1;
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
  // The index in longKeys_ of a long key, or -1.
  std::int32_t LongIndex(std::uint64_t length, const TDigest& folded) const;

  std::vector<TRow> rows_;
  TFoldedKeyIndex rowOfShortKey_;  // short keys' rows, by their key
  std::vector<TLongKey> longKeys_;
  std::unordered_map<TLongId, std::int32_t, TLongIdHash> longKeyOf_;
  std::vector<TPieceField> pieceFields_;
  std::deque<std::string> keyBytes_;  // blocks of short keys' bytes
  std::size_t keyBytesFree_ = 0;
  std::size_t addressRows_ = 0;  // rows whose key is an address, to be looked up
};

}  // namespace tvk
