#include <windows.h>

#include "base/file_lock.h"
#include "base/run_error.h"
#include "base/windows_text.h"

namespace tvk {

TFileLock::TFileLock(const std::string& path) {
  const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ThrowFileError("Cannot create file", path, LastWindowsError());
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const std::error_code error = LastWindowsError();
    CloseHandle(file);
    ThrowFileError("Cannot create file", path, error);
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

// Closing releases the lock.
TFileLock::~TFileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace tvk
