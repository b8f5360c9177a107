// The log as a run reads it: a source of its text that can be read twice
// (see log_source.h), read in blocks of lines (see line_blocks.h), with the
// number of lines once the first pass has counted them. Lines end at CR LF,
// at a lone LF and at a lone CR; a break at the very end adds no empty
// line; every other byte, NUL included, is line content. Owned by the
// driver's run; main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/client_field.h"
#include "log/line_blocks.h"
#include "log/log_source.h"

namespace tvk {

class TLogLines {
 public:
  explicit TLogLines(std::unique_ptr<TLogSource> source, TBlockOptions options = {});
  // Lines over text in memory, for tests.
  static TLogLines FromText(std::string text, TBlockOptions options = {});

  TLogSource& Source() { return *source_; }
  const TLogSource& Source() const { return *source_; }
  const TBlockOptions& Options() const { return options_; }
  TBlockOptions& Options() { return options_; }

  // Where each line's client is; the first field unless set.
  const TFieldRule& FieldRule() const { return fieldRule_; }
  void SetFieldRule(TFieldRule rule) { fieldRule_ = std::move(rule); }

  // Closes the input once the last reading is done, so that a file
  // rewritten in place can take its own name (Windows refuses to replace a
  // file that is open). Source() may not be used after it.
  void CloseSource() { source_.reset(); }

  // The lines the first pass counted.
  std::uint64_t Count() const { return count_; }
  void SetCount(std::uint64_t count) { count_ = count; }

 private:
  std::unique_ptr<TLogSource> source_;
  TBlockOptions options_;
  TFieldRule fieldRule_;
  std::uint64_t count_ = 0;
};

// Opens the log ("-" is standard input; gzip, xz, bzip2 and zstd are
// decompressed). Throws TRunError with "Cannot open file ..." or "Cannot
// read file ...".
TLogLines LoadLogLines(const std::string& path);

}  // namespace tvk
