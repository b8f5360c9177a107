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

std::string FullPath(std::string_view path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return std::string(path);
  return full.lexically_normal().string();
}

void ThrowFileError(std::string_view what, std::string_view path, std::error_code error) {
  std::string message(what);
  message.append(" \"").append(FullPath(path)).append("\". ").append(SystemErrorText(error));
  throw TRunError(message);
}

}  // namespace tvk
