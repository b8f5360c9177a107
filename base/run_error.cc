#include "base/run_error.h"

#include <filesystem>

namespace tvk {

std::string SystemErrorText(std::error_code error) {
  std::string text = error.message();
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
}

std::string SystemErrorText(int errnum) {
  return SystemErrorText(std::error_code(errnum, std::generic_category()));
}

// Paths are UTF-8 text throughout; the u8 forms keep them so on every
// platform (a plain string is the system's code page on some).
std::string FullPath(std::string_view path) {
  std::error_code error;
  const std::filesystem::path given(std::u8string(path.begin(), path.end()));
  const std::filesystem::path full = std::filesystem::absolute(given, error);
  if (error) return std::string(path);
  const std::u8string text = full.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

void ThrowFileError(std::string_view what, std::string_view path, std::error_code error) {
  std::string message(what);
  message.append(" \"").append(FullPath(path)).append("\". ").append(SystemErrorText(error));
  throw TRunError(message);
}

}  // namespace tvk
