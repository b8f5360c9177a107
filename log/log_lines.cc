#include "log/log_lines.h"

#include "base/output_file.h"
#include "log/address_table.h"
#include "log/compression.h"

namespace tvk {

TLogLines::TLogLines(std::unique_ptr<TLogSource> source, TBlockOptions options)
    : source_(std::move(source)), options_(std::move(options)) {}

TLogLines TLogLines::FromText(std::string text, TBlockOptions options) {
  return TLogLines(TLogSource::FromText(std::move(text)), std::move(options));
}

TLogLines LoadLogLines(const std::string& path) { return TLogLines(TLogSource::Open(path)); }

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
  lines.CloseSource();
  file.Commit();
}

}  // namespace tvk
