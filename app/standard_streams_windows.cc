#include <windows.h>

#include <algorithm>

#include "app/standard_streams.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

// A console takes at most this much in one write on older systems.
constexpr std::size_t MaxWriteBytes = 32 << 10;

HANDLE Handle(TConsoleStream stream) {
  return GetStdHandle(stream == TConsoleStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(TConsoleStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(Handle(stream), &mode) != 0;
}

std::size_t TerminalColumns(TConsoleStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(Handle(stream), &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

// The bytes go to a console as they are: no code page conversion.
std::error_code WriteAll(TConsoleStream stream, std::string_view bytes) {
  const HANDLE handle = Handle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), MaxWriteBytes));
    if (!WriteFile(handle, bytes.data(), want, &written, nullptr)) return LastWindowsError();
    if (written == 0) return WindowsError(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return {};
}

// A pipe whose reader has gone fails the write with one of the two.
bool IsClosedPipe(std::error_code error) {
  return error == WindowsError(ERROR_NO_DATA) || error == WindowsError(ERROR_BROKEN_PIPE);
}

}  // namespace tvk
