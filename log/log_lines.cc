#include "log/log_lines.h"

#include "base/file_system.h"
#include "base/output_file.h"
#include "base/run_error.h"
#include "log/address_table.h"
#include "log/compression.h"

namespace tvk {

TLogLines::TLogLines(std::unique_ptr<TLogSource> source, TBlockOptions options)
    : source_(std::move(source)), options_(std::move(options)) {
  // A file may be written over between the passes: the second checks that
  // it reads the bytes the first did.
  options_.digests =
      source_->MayChangeBetweenReadings() ? std::make_shared<TReadingDigests>() : nullptr;
}

TLogLines TLogLines::FromText(std::string text, TBlockOptions options) {
  return TLogLines(TLogSource::FromText(std::move(text)), std::move(options));
}

TLogLines LoadLogLines(const std::string& path) { return TLogLines(TLogSource::Open(path)); }

namespace {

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

}  // namespace

// The temporary output is written while the input is read again, so an
// input rewritten in place is read whole before the rename replaces it.
void SaveLogLines(TLogLines& lines, const TAddressTable& table, const std::string& path) {
  TOutputFile file(path);
  if (WantsGzip(path)) {
    TGzipWriter gzip([&file](std::string_view bytes) { file.Write(bytes); });
    RewriteLines(lines, table, [&gzip](std::string_view bytes) { gzip.Write(bytes); });
    gzip.Finish();
  } else {
    RewriteLines(lines, table, [&file](std::string_view bytes) { file.Write(bytes); });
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
