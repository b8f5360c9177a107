/*
 * Opens the lock file and locks it through LockFileEx, with the file's HANDLE carried as an
 * integer between the calls.
 */
#include <windows.h>

#include "base/file_lock.h"
#include "base/run_error.h"
#include "base/windows_text.h"

namespace tvk {

std::intptr_t TFileLock::Open(const std::string& path) {
  // Sharing is allowed in full, so a second run can open the file too and finds out in TryLock
  // that it is held. OPEN_ALWAYS keeps an existing file's content.
  const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ThrowFileError("Cannot create file", path, LastWindowsError());
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    throw TRunError("Cannot lock file \"" + FullPath(path) + "\". It is not a regular file");
  }
  return reinterpret_cast<std::intptr_t>(file);
}

bool TFileLock::TryLock(std::intptr_t handle, const std::string& path) {
  // Offset zero with the greatest length covers the whole file; a range past the end may be
  // locked, so an empty file works.
  OVERLAPPED whole{};
  if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &whole)) {
    return true;
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
  ThrowFileError("Cannot lock file", path, LastWindowsError());
}

// Closing releases the lock.
void TFileLock::Close(std::intptr_t handle) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace tvk
