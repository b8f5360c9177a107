#include "log/address_table.h"

#include <algorithm>
#include <cstring>

#include "base/run_error.h"

namespace tvk {
namespace {

// Short keys are kept in blocks of this size, which never move.
constexpr std::size_t KeyBlockBytes = std::size_t{64} << 10;
// A block's rewritten lines beyond this are written before the rest of the
// block is rewritten, so that lines whose names are far longer than their
// addresses cannot swell a block's output without bound.
constexpr std::size_t OutputBytesAtOnce = std::size_t{8} << 20;
// Long fields are read back from the log in pieces of this size.
constexpr std::size_t ReadBackBytes = std::size_t{64} << 10;
constexpr std::string_view LineBreak = "\r\n";
// What an address's row costs beyond the table once it is looked up: its
// name, and its share of the lookups' own tables (measured: a million
// addresses with --dns took about 120 bytes each, table included).
constexpr std::size_t LookupBytesPerAddress = 128;

[[noreturn]] void ThrowChanged(const TLogSource& source) {
  throw TRunError("Cannot read file \"" + source.Shown() +
                  "\". The log changed while it was read (it was shortened)");
}

// Calls take(piece) for the count bytes at offset of the log, in pieces.
template <class Take>
void ReadBack(const TLogSource& source, std::uint64_t offset, std::uint64_t count,
              const Take& take) {
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(count, ReadBackBytes)), '\0');
  for (std::uint64_t done = 0; done < count;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count - done));
    if (source.ReadAt(piece.data(), want, offset + done) != want) ThrowChanged(source);
    take(std::string_view(piece.data(), want));
    done += want;
  }
}

// Whether the two stretches of the log hold the same bytes ignoring ASCII
// letter case, and whether exactly the same.
struct TSameness {
  bool folded = true;
  bool exact = true;
};

TSameness CompareInLog(const TLogSource& source, std::uint64_t a, std::uint64_t b,
                       std::uint64_t count) {
  TSameness same;
  std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(count, ReadBackBytes)), '\0');
  std::string second(first.size(), '\0');
  for (std::uint64_t done = 0; done < count && same.folded;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), count - done));
    if (source.ReadAt(first.data(), want, a + done) != want ||
        source.ReadAt(second.data(), want, b + done) != want) {
      ThrowChanged(source);
    }
    const std::string_view x(first.data(), want), y(second.data(), want);
    same.folded = KeysMatch(x, y);
    same.exact = same.exact && x == y;
    done += want;
  }
  same.exact = same.exact && same.folded;
  return same;
}

// One block's first fields, in order of first appearance within it.
struct TScanResult {
  struct TEntry {
    std::string_view key;  // short: the block's last spelling; long: empty
    std::uint64_t at = 0;  // long: where it is in the log
    std::uint64_t length = 0;
    TDigest folded;
    TDigest exact;
  };
  std::vector<TEntry> entries;
  TFoldedKeyIndex shortEntry;
  std::uint64_t lines = 0;

  void Clear() {
    entries.clear();
    shortEntry.Clear();
    lines = 0;
  }
};

void ScanLines(const TBlock& block, TScanResult& result, const TFieldRule& rule) {
  result.Clear();
  const auto keyOf = [&result](std::int32_t entry) {
    return result.entries[static_cast<std::size_t>(entry)].key;
  };
  for (TLineCursor lines(block.text); !lines.Done();) {
    result.lines += lines.SkipEmptyLines();
    if (lines.Done()) break;
    const std::size_t lineAt = lines.At();
    const std::string_view line = lines.Next();
    ++result.lines;
    const std::optional<TFieldSpan> span = FindClientField(line, rule);
    if (!span) continue;
    const std::string_view field = line.substr(span->at, span->size);
    if (field.size() > MaxAddressText) {
      TFieldDigester digester;
      digester.Add(field);
      result.entries.push_back({{},
                                block.offset + lineAt + span->at,
                                field.size(),
                                digester.Folded(),
                                digester.Exact()});
    } else if (!field.empty()) {
      const std::int32_t next = static_cast<std::int32_t>(result.entries.size());
      const auto [entry, added] = result.shortEntry.FindOrAdd(field, KeyHash(field), next, keyOf);
      if (added) {
        TScanResult::TEntry fresh;
        fresh.key = field;
        result.entries.push_back(fresh);
      } else {
        result.entries[static_cast<std::size_t>(entry)].key = field;
      }
    }
  }
}

}  // namespace

std::string_view FirstField(std::string_view line) {
  if (line.empty()) return {};
  const void* space = std::memchr(line.data(), ' ', line.size());
  if (space == nullptr) return {};
  return line.substr(0, static_cast<std::size_t>(static_cast<const char*>(space) - line.data()));
}

TAddressTable::TAddressTable() = default;
TAddressTable::~TAddressTable() = default;
TAddressTable::TAddressTable(TAddressTable&&) noexcept = default;
TAddressTable& TAddressTable::operator=(TAddressTable&&) noexcept = default;

std::int32_t TAddressTable::FindShort(std::string_view key) const {
  if (key.empty() || key.size() > MaxAddressText) return -1;
  return rowOfShortKey_.Find(key, KeyHash(key), [this](std::int32_t row) { return Key(row); });
}

std::size_t TAddressTable::MemoryBytes() const {
  // A vector's or the index's doubling holds the old and the new storage at
  // once: counted here as half as much again as they hold.
  const std::size_t growing = rows_.capacity() * sizeof(TRow) + rowOfShortKey_.MemoryBytes();
  return growing + growing / 2 + keyBytes_.size() * KeyBlockBytes +
         longKeys_.capacity() * sizeof(TLongKey) +
         longKeyOf_.size() * (sizeof(TLongId) + 4 * sizeof(void*)) +
         pieceFields_.capacity() * sizeof(TPieceField) + addressRows_ * LookupBytesPerAddress;
}

std::string_view TAddressTable::Keep(std::string_view key) {
  if (key.size() > keyBytesFree_) {
    keyBytes_.emplace_back(KeyBlockBytes, '\0');
    keyBytesFree_ = KeyBlockBytes;
  }
  char* into = keyBytes_.back().data() + (KeyBlockBytes - keyBytesFree_);
  std::memcpy(into, key.data(), key.size());
  keyBytesFree_ -= key.size();
  return {into, key.size()};
}

// Pass 1: merges each block's fields into the table in the log's order,
// and follows the lines that come in pieces.
class TTableBuilder {
 public:
  TTableBuilder(TAddressTable& table, const TLogSource& source, const TFieldRule& rule,
                const std::optional<TMemoryLimit>& limit)
      : table_(table),
        source_(source),
        rule_(rule),
        limit_(limit),
        budget_(limit ? limit->left / 4 * 3 : SIZE_MAX),
        countsAddresses_(limit && rule.isAddress) {}

  void Merge(const TScanResult& result) {
    lines_ += result.lines;
    for (const TScanResult::TEntry& entry : result.entries) {
      if (entry.key.empty()) {
        AddLong(entry.at, entry.length, entry.folded, entry.exact);
      } else {
        AddShort(entry.key);
      }
    }
    CheckBudget();
  }

  // Fails while the table is still small enough to be let go of, rather
  // than after lookups that the process would be killed in.
  void CheckBudget() const {
    if (!limit_ || table_.MemoryBytes() <= budget_) return;
    throw TRunError("Cannot read file \"" + source_.Shown() +
                    "\". It has more distinct clients than the memory limit (" +
                    MebibytesText(limit_->limit) + ") allows");
  }

  // A piece of a line longer than a block: the client field may end pieces
  // later, or the line may have none.
  void TakePiece(const TBlock& block) {
    if (block.lineStarts) {
      lineAt_ = block.offset;
      scanner_.emplace(rule_);
    }
    scanner_->Feed(block.lineEnds ? WithoutBreak(block.text) : block.text);
    if (!block.lineEnds) return;
    ++lines_;
    if (const std::optional<TFieldSpan> span = scanner_->End()) RecordPieceField(*span);
    CheckBudget();
  }

  std::uint64_t Lines() const { return lines_; }

 private:
  void RecordPieceField(const TFieldSpan& span) {
    const TFieldDigester& digester = scanner_->Digester();
    const std::int32_t row =
        span.size <= MaxAddressText
            ? AddShort(scanner_->Start())
            : AddLong(lineAt_ + span.at, span.size, digester.Folded(), digester.Exact());
    table_.pieceFields_.push_back({lineAt_, row, span.at, span.size});
  }

  // The row's key becomes this spelling; the copy is overwritten in place,
  // as every spelling of a key has its length and its folded hash.
  std::int32_t AddShort(std::string_view key) {
    const std::int32_t next = table_.RowCount();
    const auto [row, added] = table_.rowOfShortKey_.FindOrAdd(
        key, KeyHash(key), next,
        [this, &key, next](std::int32_t row) { return row == next ? key : table_.Key(row); });
    if (added) {
      table_.rows_.push_back({table_.Keep(key), {}, false, -1});
      if (countsAddresses_ && rule_.isAddress(key)) ++table_.addressRows_;
    } else {
      TAddressTable::TRow& found = table_.rows_[TAddressTable::Index(row)];
      std::memcpy(const_cast<char*>(found.key.data()), key.data(), key.size());
    }
    return row;
  }

  // A long key met before is checked against its first occurrence where
  // the log can be read back cheaply; two different fields with one
  // digest are a chance far below any failure of the machine, but are
  // reported rather than merged.
  std::int32_t AddLong(std::uint64_t at, std::uint64_t length, const TDigest& folded,
                       const TDigest& exact) {
    const TAddressTable::TLongId id{length, folded};
    const auto found = table_.longKeyOf_.find(id);
    if (found == table_.longKeyOf_.end()) {
      const std::int32_t row = table_.RowCount();
      const std::int32_t index = static_cast<std::int32_t>(table_.longKeys_.size());
      table_.rows_.push_back({{}, {}, false, index});
      table_.longKeys_.push_back({row, length, at, at, exact, false});
      table_.longKeyOf_.emplace(id, index);
      return row;
    }
    TAddressTable::TLongKey& key = table_.longKeys_[static_cast<std::size_t>(found->second)];
    bool sameSpelling = exact == key.firstSpelling;
    if (source_.ReadsAtOffsets()) {
      const TSameness same = CompareInLog(source_, key.firstAt, at, length);
      if (!same.folded) {
        throw TRunError("Internal error: two different first fields have one digest; run again");
      }
      sameSpelling = same.exact;
    }
    if (!sameSpelling) key.varied = true;
    key.lastAt = at;
    return key.row;
  }

  TAddressTable& table_;
  const TLogSource& source_;
  const TFieldRule& rule_;
  const std::optional<TMemoryLimit> limit_;
  const std::size_t budget_;
  const bool countsAddresses_;  // only a budget needs to know which keys are addresses
  std::uint64_t lines_ = 0;
  std::uint64_t lineAt_ = 0;  // where the line that comes in pieces starts
  std::optional<TFieldScanner> scanner_;
};

// Pass 2: a block's lines, each with its field replaced, ended by CR LF.
class TLineRewriter {
 public:
  TLineRewriter(const TAddressTable& table, const TLogSource& source, const TFieldRule& rule)
      : table_(table), source_(source), rule_(rule) {}

  // Rewrites the lines of text from at on into out, until out holds about
  // OutputBytesAtOnce; returns where it stopped (text.size() when done).
  std::size_t Rewrite(std::string_view text, std::size_t at, std::string& out) const {
    TLineCursor lines(text, at);
    while (!lines.Done() && out.size() < OutputBytesAtOnce) {
      if (const std::size_t empty = lines.SkipEmptyLines(); empty > 0) {
        AppendBreaks(empty, out);
        continue;
      }
      RewriteLine(lines.Next(), out);
    }
    return lines.At();
  }

  // A piece of a line longer than a block; its field was found in pass 1,
  // as the field may end pieces later.
  void TakePiece(const TBlock& block, const std::function<void(std::string_view)>& sink) {
    if (block.lineStarts) StartPieceLine(block.offset);
    std::string_view content = block.lineEnds ? WithoutBreak(block.text) : block.text;
    // Up to the field, the field (or what stands for it), then the rest.
    const std::size_t before =
        static_cast<std::size_t>(std::min<std::uint64_t>(beforeField_, content.size()));
    if (before > 0) sink(content.substr(0, before));
    beforeField_ -= before;
    content.remove_prefix(before);
    if (beforeField_ == 0 && headPending_) {
      headPending_ = false;
      EmitHead(sink);
    }
    const std::size_t inField =
        static_cast<std::size_t>(std::min<std::uint64_t>(fieldLeft_, content.size()));
    if (inField > 0 && copyField_) sink(content.substr(0, inField));
    fieldLeft_ -= inField;
    content.remove_prefix(inField);
    if (!content.empty()) sink(content);
    if (block.lineEnds) sink(LineBreak);
  }

 private:
  // count empty lines: CR LF each.
  static void AppendBreaks(std::size_t count, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + 2 * count);
    char* into = out.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
      into[2 * i] = '\r';
      into[2 * i + 1] = '\n';
    }
  }

  void RewriteLine(std::string_view line, std::string& out) const {
    const std::optional<TFieldSpan> span = FindClientField(line, rule_);
    if (!span) {
      out.append(line);
      out.append(LineBreak);
      return;
    }
    const std::string_view field = line.substr(span->at, span->size);
    out.append(line.substr(0, span->at));
    if (field.size() <= MaxAddressText) {
      const std::int32_t row = table_.FindShort(field);
      out.append(row < 0 ? field : table_.Value(row));
    } else {
      AppendLongField(field, out);
    }
    out.append(line.substr(span->at + span->size));
    out.append(LineBreak);
  }

  // A long field stays as it is unless its spelling varies: then every
  // line takes the last one, read back from the log.
  void AppendLongField(std::string_view field, std::string& out) const {
    TFieldDigester digester;
    digester.Add(field);
    const auto found = table_.longKeyOf_.find({field.size(), digester.Folded()});
    if (found == table_.longKeyOf_.end()) {
      out.append(field);
      return;
    }
    const TAddressTable::TLongKey& key = table_.longKeys_[static_cast<std::size_t>(found->second)];
    if (!key.varied) {
      out.append(field);
      return;
    }
    ReadBack(source_, key.lastAt, key.length,
             [&out](std::string_view piece) { out.append(piece); });
  }

  // The line's field as pass 1 found it: where it is, how long, its row.
  void StartPieceLine(std::uint64_t lineAt) {
    const auto& fields = table_.pieceFields_;
    while (nextPieceField_ < fields.size() && fields[nextPieceField_].lineAt < lineAt) {
      ++nextPieceField_;
    }
    beforeField_ = 0;
    fieldLeft_ = 0;
    copyField_ = true;
    headPending_ = false;
    if (nextPieceField_ == fields.size() || fields[nextPieceField_].lineAt != lineAt) return;
    piece_ = fields[nextPieceField_];
    beforeField_ = piece_.fieldAt;
    fieldLeft_ = piece_.length;
    headPending_ = true;
  }

  // What stands for the field: a short row's value; a long field's last
  // spelling where its spelling varies, else the field's own bytes.
  void EmitHead(const std::function<void(std::string_view)>& sink) {
    if (!table_.IsLong(piece_.row)) {
      sink(table_.Value(piece_.row));
      copyField_ = false;
      return;
    }
    const TAddressTable::TLongKey& key = table_.longKeys_[static_cast<std::size_t>(
        table_.rows_[TAddressTable::Index(piece_.row)].longIndex)];
    if (key.varied) {
      ReadBack(source_, key.lastAt, key.length, sink);
      copyField_ = false;
    }
  }

  const TAddressTable& table_;
  const TLogSource& source_;
  const TFieldRule& rule_;
  std::size_t nextPieceField_ = 0;
  TAddressTable::TPieceField piece_;  // the field of the line that comes in pieces
  std::uint64_t beforeField_ = 0;     // bytes of it still to come before the field
  std::uint64_t fieldLeft_ = 0;       // of the field, still to come
  bool headPending_ = false;          // what stands for the field is not out yet
  bool copyField_ = true;             // the field's bytes go out as they are
};

TAddressTable BuildAddressTable(TLogLines& lines, std::optional<TMemoryLimit> limit) {
  TAddressTable table;
  const TFieldRule& rule = lines.FieldRule();
  TTableBuilder builder(table, lines.Source(), rule, limit);
  RunBlocks<TScanResult>(
      lines.Source(), lines.Options(),
      {[&rule](const TBlock& block, TScanResult& result) { ScanLines(block, result, rule); },
       [&builder](const TBlock& block, TScanResult& result) {
         if (block.kind == TBlock::TKind::Piece) {
           builder.TakePiece(block);
         } else {
           builder.Merge(result);
         }
       }});
  lines.SetCount(builder.Lines());
  return table;
}

namespace {

struct TRewriteResult {
  std::string out;
  std::size_t stoppedAt = 0;  // in the block's text; its size when all is done
};

}  // namespace

void RewriteLines(TLogLines& lines, const TAddressTable& table,
                  const std::function<void(std::string_view)>& sink) {
  TLineRewriter rewriter(table, lines.Source(), lines.FieldRule());
  RunBlocks<TRewriteResult>(lines.Source(), lines.Options(),
                            {[&rewriter](const TBlock& block, TRewriteResult& result) {
                               result.out.clear();
                               result.stoppedAt = rewriter.Rewrite(block.text, 0, result.out);
                             },
                             [&rewriter, &sink](const TBlock& block, TRewriteResult& result) {
                               if (block.kind == TBlock::TKind::Piece) {
                                 rewriter.TakePiece(block, sink);
                                 return;
                               }
                               if (!result.out.empty()) sink(result.out);
                               // What did not fit is rewritten here, a bounded part at a time.
                               while (result.stoppedAt < block.text.size()) {
                                 result.out.clear();
                                 result.stoppedAt =
                                     rewriter.Rewrite(block.text, result.stoppedAt, result.out);
                                 sink(result.out);
                               }
                             }});
  lines.Source().CheckUnchanged();
}

}  // namespace tvk
