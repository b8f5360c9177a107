/*
 * Builds the text of failure messages. ThrowFileError joins the caller's words, the path as
 * FullPath resolves it and the reason as SystemErrorText trims it, then throws the result as a
 * TRunError. QuotedForMessage works apart from these and escapes raw bytes for display.
 */
#include "base/run_error.h"

#include <filesystem>

namespace tvk {

std::string SystemErrorText(std::error_code error) {
  std::string text = error.message();
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    // Compared as unsigned, UTF-8 bytes above 0x7F count as text; as a negative signed char they
    // would be trimmed like control characters.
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
  // The path as given still lets the caller's message be built.
  if (error) return std::string(path);
  const std::u8string text = full.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

void ThrowFileError(std::string_view what, std::string_view path, std::error_code error) {
  std::string message(what);
  message.append(" \"").append(FullPath(path)).append("\". ").append(SystemErrorText(error));
  throw TRunError(message);
}

std::string QuotedForMessage(std::string_view bytes, std::size_t limit) {
  std::string quoted;
  // The limit counts input bytes, not output: 80 bytes that all need the hex form become 320
  // characters.
  for (const char c : bytes.substr(0, limit)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        quoted += "\\t";
        continue;
      case '\n':
        quoted += "\\n";
        continue;
      case '\r':
        quoted += "\\r";
        continue;
      case '\x1b':
        quoted += "\\e";
        continue;
      case '"':
        quoted += "\\\"";
        continue;
      case '\\':
        quoted += "\\\\";
        continue;
      default:
        // Leaves only the switch, to reach the hex test below; the cases above go on to the next
        // byte.
        break;
    }
    if (byte < 0x20 || byte >= 0x7f) {
      static constexpr char Hex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += Hex[byte >> 4];
      quoted += Hex[byte & 15];
    } else {
      quoted += c;
    }
  }
  if (bytes.size() > limit) quoted += "...";
  return quoted;
}

}  // namespace tvk
