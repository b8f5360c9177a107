/*
 * Prepares system error texts and file paths for use in messages.
 */
#include "app/run_error.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace tvk {

std::string SystemErrorText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  while (!text.empty()) {
    // As a signed char, a byte of 0x80 or more would be negative and be stripped, cutting text
    // that ends in a non-ASCII letter.
    const unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
}

std::string FullPath(std::string_view path) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return std::string(path);
  return full.lexically_normal().string();
}

}  // namespace tvk
