#include "base/append_file.h"
#include "base/run_error.h"

namespace tvk {

// Only the follow mode appends, and it is refused on Windows before an
// output is opened.
struct TAppendFile::TState {};

TAppendFile::TAppendFile(const std::string& path) : state_(std::make_unique<TState>()) {
  ThrowFileError("Cannot create file", path, std::make_error_code(std::errc::not_supported));
}

TAppendFile::~TAppendFile() = default;

void TAppendFile::Write(std::string_view) {}

void TAppendFile::Reopen() {}

}  // namespace tvk
