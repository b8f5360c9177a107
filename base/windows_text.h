// Text between this program (UTF-8) and the Windows API (UTF-16), and the
// system's errors as error codes whose message is the system's own text.
// Used by the *_windows.cc files only. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tvk {

std::wstring WideText(std::string_view utf8);
std::string Utf8Text(std::wstring_view wide);

// The error of the last Windows call on this thread (GetLastError), and a
// Windows error code, with FormatMessage's text.
std::error_code LastWindowsError();
std::error_code WindowsError(unsigned long code);

}  // namespace tvk
