/*
 * Converts between UTF-8 and UTF-16 by asking Windows for the length and then filling a string of
 * that size. Error codes get a category whose messages pass through the same conversion.
 */
#include <windows.h>

#include "base/windows_text.h"

namespace tvk {
namespace {

// Error codes of the Windows API, described by the system in UTF-8.
class TWindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system writes the address of its own buffer through the cast
    // pointer, and LocalFree must release it.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "Error " + std::to_string(code);
    std::string message = Utf8Text(std::wstring_view(text, length));
    LocalFree(text);
    return message;
  }
};

const TWindowsCategory& WindowsCategory() {
  // Error categories compare by address, so all codes must share this one object.
  static const TWindowsCategory category;
  return category;
}

}  // namespace

std::wstring WideText(std::string_view utf8) {
  // The API treats a size of 0 as an error, so empty text returns early.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8Text(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::error_code WindowsError(unsigned long code) {
  return {static_cast<int>(code), WindowsCategory()};
}

// Call it straight after the failed call, before another Windows call can overwrite the thread's
// last error.
std::error_code LastWindowsError() { return WindowsError(GetLastError()); }

}  // namespace tvk
