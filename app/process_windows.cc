#include <windows.h>

#include "app/process.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

bool IsSeparator(wchar_t c) { return c <= L' '; }

// One argument as the C runtime reads it: 2n backslashes before a quote
// give n and the quote opens or closes a quoted part, 2n+1 give n and a
// quote; "" inside quotes is one quote; elsewhere a backslash is itself.
std::wstring NextArgument(const wchar_t*& at) {
  std::wstring argument;
  bool quoted = false;
  for (; *at != L'\0' && (quoted || !IsSeparator(*at)); ++at) {
    std::size_t backslashes = 0;
    while (*at == L'\\') {
      ++backslashes;
      ++at;
    }
    if (*at == L'"') {
      argument.append(backslashes / 2, L'\\');
      if (backslashes % 2 == 1) {
        argument += L'"';
      } else if (quoted && at[1] == L'"') {
        argument += L'"';
        ++at;
      } else {
        quoted = !quoted;
      }
    } else {
      argument.append(backslashes, L'\\');
      if (*at == L'\0') break;
      argument += *at;
    }
  }
  return argument;
}

// The program's name ends at the next quote when it begins with one, else
// at the first separator; it has no escapes.
void SkipProgramName(const wchar_t*& at) {
  if (*at == L'"') {
    for (++at; *at != L'\0' && *at != L'"'; ++at) {
    }
    if (*at == L'"') ++at;
  } else {
    while (*at != L'\0' && !IsSeparator(*at)) ++at;
  }
}

// A handle that is missing gets NUL opened the wrong way round: nothing the
// run opens can take its place, and using it fails as the missing stream
// would (a read of standard input is no empty log, a write no success).
bool FillWithNull(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return true;
  const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_WRITE : GENERIC_READ;
  const HANDLE null = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  return null != INVALID_HANDLE_VALUE && SetStdHandle(which, null);
}

}  // namespace

std::vector<std::string> ProgramArguments(int, char**) {
  const wchar_t* at = GetCommandLineW();
  SkipProgramName(at);
  std::vector<std::string> args;
  for (;;) {
    while (*at != L'\0' && IsSeparator(*at)) ++at;
    if (*at == L'\0') break;
    const std::wstring argument = NextArgument(at);
    if (argument.empty()) break;  // an empty argument ends the list
    args.push_back(Utf8Text(argument));
  }
  return args;
}

// Windows sets no limit on open files that a run would meet.
std::optional<std::size_t> LookupsWithinOpenFileLimit() { return std::nullopt; }

bool PrepareProcess() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (!FillWithNull(which)) return false;
  }
  return true;
}

}  // namespace tvk
