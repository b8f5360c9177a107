#include "log/log_lines.h"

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

}  // namespace tvk
