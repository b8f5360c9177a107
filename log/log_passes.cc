#include "log/log_passes.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/file_system.h"
#include "base/output_file.h"
#include "base/run_error.h"
#include "log/client_field.h"
#include "log/compression.h"
#include "log/line_blocks.h"

namespace tvk {
namespace {

// A block's rewritten lines beyond this are written before the rest of the
// block is rewritten, so that lines whose names are far longer than their
// addresses cannot swell a block's output without bound.
constexpr std::size_t OutputBytesAtOnce = std::size_t{8} << 20;
// Long fields are read back from the log in pieces of this size.
constexpr std::size_t ReadBackBytes = std::size_t{64} << 10;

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

// One block's client fields, in order of first appearance within it.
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
      const std::uint64_t at = block.offset + lineAt + span->at;
      result.entries.push_back({{}, at, field.size(), digester.Folded(), digester.Exact()});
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
    table_.AddPieceField({lineAt_, row, span.at, span.size});
  }

  std::int32_t AddShort(std::string_view key) {
    const std::int32_t rows = table_.RowCount();
    const std::int32_t row = table_.AddShort(key);
    if (row == rows && countsAddresses_ && rule_.isAddress(key)) table_.CountAddressRow();
    return row;
  }

  // A long key met before is checked against its first occurrence where
  // the log can be read back cheaply; two different fields with one
  // digest are a chance far below any failure of the machine, but are
  // reported rather than merged.
  std::int32_t AddLong(std::uint64_t at, std::uint64_t length, const TDigest& folded,
                       const TDigest& exact) {
    TAddressTable::TLongKey* key = table_.FindLong(length, folded);
    if (key == nullptr) return table_.AddLong(at, length, folded, exact);
    bool sameSpelling = exact == key->firstSpelling;
    if (source_.ReadsAtOffsets()) {
      const TSameness same = CompareInLog(source_, key->firstAt, at, length);
      if (!same.folded) {
        throw TRunError("Internal error: two different first fields have one digest; run again");
      }
      sameSpelling = same.exact;
    }
    if (!sameSpelling) key->varied = true;
    key->lastAt = at;
    return key->row;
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

// How pass 2 writes one line: where its client field is and what stands in
// its place. A line without a field, or whose field stays as it is, has
// the kind Verbatim.
struct TLinePlan {
  enum class TKind {
    Verbatim,      // the line's own bytes
    Text,          // text in place of the field
    LastSpelling,  // a long field's last spelling, read back from spellingAt
  };
  TKind kind = TKind::Verbatim;
  std::uint64_t fieldAt = 0;  // in the line
  std::uint64_t fieldSize = 0;
  std::string_view text;
  std::uint64_t spellingAt = 0;  // in the log
  // Written as one more field before the line's break, when not empty.
  std::string_view appended;
};

// Every byte pass 2 writes goes through here, for whole lines and for lines
// that come in pieces alike, so that how a line is written is decided in
// this one place. Const: workers write their blocks' lines at once.
class TLineWriter {
 public:
  TLineWriter(const TLogSource& source, const TRewriteOptions& options)
      : source_(source), options_(options) {}

  // Writes the part of a line's content (without its break) that begins at
  // offset at of the line, as plan says, and when the line ends with it the
  // field plan appends (for a line that is not empty) and the break.
  // out(bytes) takes what is written.
  template <class Out>
  void WritePart(const TLinePlan& plan, std::uint64_t at, std::string_view part, bool lineEnds,
                 const Out& out) const {
    if (plan.kind == TLinePlan::TKind::Verbatim) {
      if (!part.empty()) out(part);
    } else {
      WriteAroundField(plan, at, part, out);
    }
    if (!lineEnds) return;
    // An empty line stays empty: it holds no record to add a field to.
    if (!plan.appended.empty() && at + part.size() > 0) {
      out(" ");
      out(plan.appended);
    }
    out(options_.lineBreak);
  }

  // count empty lines, written into out at once: the break, then what is
  // written so far copied after itself, a few copies for any count.
  void WriteEmptyLines(std::size_t count, std::string& out) const {
    const std::string_view lineBreak = options_.lineBreak;
    const std::size_t total = lineBreak.size() * count;
    const std::size_t at = out.size();
    out.resize(at + total);
    char* into = out.data() + at;
    std::memcpy(into, lineBreak.data(), lineBreak.size());
    for (std::size_t filled = lineBreak.size(); filled < total; filled *= 2) {
      std::memcpy(into + filled, into, std::min(filled, total - filled));
    }
  }

 private:
  // The part's bytes before the field, what stands in for the field where
  // the field begins in this part, and the part's bytes after the field;
  // nothing empty goes out.
  template <class Out>
  void WriteAroundField(const TLinePlan& plan, std::uint64_t at, std::string_view part,
                        const Out& out) const {
    const std::uint64_t end = at + part.size();
    const std::uint64_t fieldEnd = plan.fieldAt + plan.fieldSize;
    if (at < plan.fieldAt && at < end) {
      out(part.substr(0, static_cast<std::size_t>(std::min(end, plan.fieldAt) - at)));
    }
    if (at <= plan.fieldAt && plan.fieldAt < end) WriteStandIn(plan, out);
    if (fieldEnd < end) out(part.substr(static_cast<std::size_t>(std::max(at, fieldEnd) - at)));
  }

  template <class Out>
  void WriteStandIn(const TLinePlan& plan, const Out& out) const {
    if (plan.kind == TLinePlan::TKind::Text) {
      if (!plan.text.empty()) out(plan.text);
    } else {
      ReadBack(source_, plan.spellingAt, plan.fieldSize, out);
    }
  }

  const TLogSource& source_;
  const TRewriteOptions options_;
};

// Pass 2: a block's lines, each with its field replaced, in order.
class TLineRewriter {
 public:
  TLineRewriter(const TAddressTable& table, const TLogSource& source, const TFieldRule& rule,
                const TRewriteOptions& options)
      : table_(table), rule_(rule), keepAddress_(options.keepAddress), writer_(source, options) {}

  // Rewrites the lines of text from at on into out, until out holds about
  // OutputBytesAtOnce; returns where it stopped (text.size() when done).
  std::size_t Rewrite(std::string_view text, std::size_t at, std::string& out) const {
    const auto append = [&out](std::string_view bytes) { out.append(bytes); };
    TLineCursor lines(text, at);
    while (!lines.Done() && out.size() < OutputBytesAtOnce) {
      if (const std::size_t empty = lines.SkipEmptyLines(); empty > 0) {
        writer_.WriteEmptyLines(empty, out);
        continue;
      }
      const std::string_view line = lines.Next();
      writer_.WritePart(PlanOfLine(line), 0, line, true, append);
    }
    return lines.At();
  }

  // A piece of a line longer than a block, written to sink as it comes;
  // its field was found in pass 1, as the field may end pieces later.
  void TakePiece(const TBlock& block, const std::function<void(std::string_view)>& sink) {
    if (block.lineStarts) {
      piecePlan_ = PlanOfPieceLine(block.offset);
      pieceAt_ = 0;
    }
    const std::string_view content = block.lineEnds ? WithoutBreak(block.text) : block.text;
    writer_.WritePart(piecePlan_, pieceAt_, content, block.lineEnds, sink);
    pieceAt_ += content.size();
  }

 private:
  // A whole line's field is found in the line itself.
  TLinePlan PlanOfLine(std::string_view line) const {
    const std::optional<TFieldSpan> span = FindClientField(line, rule_);
    if (!span) return PlanWithoutField();
    const std::string_view field = line.substr(span->at, span->size);
    return PlanOfRow(RowOf(field), span->at, span->size);
  }

  // The row of a field in the table, or -1.
  std::int32_t RowOf(std::string_view field) const {
    if (field.size() <= MaxAddressText) return table_.FindShort(field);
    TFieldDigester digester;
    digester.Add(field);
    const TAddressTable::TLongKey* key = table_.FindLong(field.size(), digester.Folded());
    return key == nullptr ? -1 : key->row;
  }

  // A line in pieces has the field pass 1 recorded for where it starts.
  TLinePlan PlanOfPieceLine(std::uint64_t lineAt) {
    const auto& fields = table_.PieceFields();
    while (nextPieceField_ < fields.size() && fields[nextPieceField_].lineAt < lineAt) {
      ++nextPieceField_;
    }
    if (nextPieceField_ == fields.size() || fields[nextPieceField_].lineAt != lineAt) {
      return PlanWithoutField();
    }
    const TAddressTable::TPieceField& field = fields[nextPieceField_];
    return PlanOfRow(field.row, field.fieldAt, field.length);
  }

  // A line without a client field is written as it is (and, keeping the
  // address, ends with the field that says there is no name).
  TLinePlan PlanWithoutField() const {
    TLinePlan plan;
    if (keepAddress_) plan.appended = NoName;
    return plan;
  }

  // What stands for a row's field: a short row's value; a long field's
  // last spelling where its spelling varies, else the field's own bytes.
  // Keeping the address, the field stays as the line has it and the row's
  // name goes after the line.
  TLinePlan PlanOfRow(std::int32_t row, std::uint64_t fieldAt, std::uint64_t fieldSize) const {
    TLinePlan plan;
    plan.fieldAt = fieldAt;
    plan.fieldSize = fieldSize;
    if (keepAddress_) {
      const std::string_view name = row < 0 ? std::string_view() : table_.Name(row);
      plan.appended = name.empty() ? NoName : name;
      return plan;
    }
    if (row < 0) return plan;
    if (!table_.IsLong(row)) {
      plan.kind = TLinePlan::TKind::Text;
      plan.text = table_.Value(row);
    } else if (const TAddressTable::TLongKey& key = table_.LongKeyOf(row); key.varied) {
      plan.kind = TLinePlan::TKind::LastSpelling;
      plan.spellingAt = key.lastAt;
    }
    return plan;
  }

  // The log formats' "no value", for a line without a name.
  static constexpr std::string_view NoName = "-";

  const TAddressTable& table_;
  const TFieldRule& rule_;
  const bool keepAddress_;
  const TLineWriter writer_;
  std::size_t nextPieceField_ = 0;
  TLinePlan piecePlan_;        // of the line that comes in pieces
  std::uint64_t pieceAt_ = 0;  // where its next piece begins, in the line
};

// A log rewritten in place that grew while it was read (a server appending
// to it) must not be replaced: the lines that came after the first pass
// would be lost, and the server would go on writing to the old file.
// Checked as late as can be, just before the rename.
void CheckNotGrown(const TFileState& read, const std::string& shown, const std::string& path) {
  const std::optional<TFileState> now = PathState(path);
  if (!now || now->device != read.device || now->inode != read.inode) return;
  if (now->size > read.size) {
    throw TRunError("Cannot read file \"" + shown +
                    "\". The log grew while it was read; not replaced");
  }
}

struct TRewriteResult {
  std::string out;
  std::size_t stoppedAt = 0;  // in the block's text; its size when all is done
};

}  // namespace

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

void RewriteLines(TLogLines& lines, const TAddressTable& table,
                  const std::function<void(std::string_view)>& sink,
                  const TRewriteOptions& options) {
  TLineRewriter rewriter(table, lines.Source(), lines.FieldRule(), options);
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

// The temporary output is written while the input is read again, so an
// input rewritten in place is read whole before the rename replaces it.
void SaveLogLines(TLogLines& lines, const TAddressTable& table, const std::string& path,
                  const TRewriteOptions& options) {
  TOutputFile file(path);
  if (const TOutputFormat format = OutputFormatOf(path); format != TOutputFormat::Text) {
    const std::unique_ptr<TCompressor> compressor =
        MakeCompressor(format, [&file](std::string_view bytes) { file.Write(bytes); });
    RewriteLines(
        lines, table, [&](std::string_view bytes) { compressor->Write(bytes); }, options);
    compressor->Finish();
  } else {
    RewriteLines(
        lines, table, [&file](std::string_view bytes) { file.Write(bytes); }, options);
  }
  const std::optional<TFileState> read = lines.Source().FileRead();
  const std::string shown = lines.Source().Shown();
  lines.CloseSource();
  if (!read) {
    file.Commit();
    return;
  }
  file.Commit([&] { CheckNotGrown(*read, shown, path); });
}

}  // namespace tvk
