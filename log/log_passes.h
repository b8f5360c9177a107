// The two passes over the log, before and after its lookups: pass 1 reads
// it and fills the address table; pass 2 reads it again and writes every
// line with its client field replaced, to a sink or to a file. Called on the
// main thread; each pass spreads its blocks over worker threads inside (see
// line_blocks.h).
//
// The log is never held: pass 1 keeps, per distinct field, a copy of a
// field short enough to be an address (its last spelling) or, for a longer
// one, only its length, a keyed digest and where it occurs (see
// address_table.h). A long field whose spelling varies is read back from
// the log where pass 2 needs its last spelling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory_limits.h"
#include "log/address_table.h"
#include "log/log_lines.h"

namespace tvk {

// How pass 2 writes a line; the defaults are the tool's own output.
struct TRewriteOptions {
  // Written after every line (a literal: only the view is kept).
  std::string_view lineBreak = "\r\n";
  // The client field stays as it is in the line, and every line that is
  // not empty gets one more field at its end, before its break: " " and
  // the row's name, or " -" where there is none (no name found, no client
  // field, or a field that is no address), so that the format stays the
  // same on every line. Empty lines stay empty.
  bool keepAddress = false;
};

// Pass 1: one row per distinct client field, in order of first appearance;
// a key met again in another letter case takes that spelling. Each value
// starts equal to its key. Counts the lines. Throws the source's TRunError
// for a read that fails. Under a limit on the process's memory (a memory
// cgroup's), the table may take three quarters of what the limit leaves
// when the pass starts (the blocks and the lookups' other needs fit in the
// rest): past that the pass fails with TRunError "Cannot read file
// "<path>". It has more distinct clients than the memory limit (<limit>)
// allows", rather than the process being killed later.
TAddressTable BuildAddressTable(TLogLines& lines,
                                std::optional<TMemoryLimit> limit = ProcessMemoryLimit());

// Pass 2: writes every line to sink, in order and in blocks of about a
// megabyte, with its row's value in place of its client field (or, with
// keepAddress, the field as it was and the name after the line), followed
// by the line break; lines without a client field are written as they were.
// The table must have been built from these lines. Then checks that the
// input did not change since pass 1 (TRunError "Cannot read file ... The
// log changed while it was read (...)").
void RewriteLines(TLogLines& lines, const TAddressTable& table,
                  const std::function<void(std::string_view)>& sink,
                  const TRewriteOptions& options = {});

// Pass 2 into the file at path, never destroying an existing file before
// the new content is complete; compressed when the name ends in ".gz",
// ".xz", ".bz2" or ".zst" (see OutputFormatOf). Throws TRunError with "Cannot create file ...",
// "Stream write error" or the input's read errors, and then leaves any old file as it was; a log
// rewritten in place that grew meanwhile is not replaced ("Cannot read
// file ... The log grew while it was read; not replaced"). The input is
// closed before the file is put in place.
void SaveLogLines(TLogLines& lines, const TAddressTable& table, const std::string& path,
                  const TRewriteOptions& options = {});

}  // namespace tvk
