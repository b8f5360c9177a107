#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/file_system.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;

HANDLE Of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct TIdentity {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const TIdentity&) const = default;
};

std::optional<TIdentity> IdentityOf(const std::string& path) {
  const HANDLE file = CreateFileW(WideText(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return TIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool NamesExistingFile(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool NameSameFile(const std::string& a, const std::string& b) {
  const std::optional<TIdentity> first = IdentityOf(a);
  const std::optional<TIdentity> second = IdentityOf(b);
  if (first && second) return *first == *second;
  std::error_code ignored;
  return std::filesystem::weakly_canonical(std::filesystem::absolute(PathOf(a), ignored), ignored) ==
         std::filesystem::weakly_canonical(std::filesystem::absolute(PathOf(b), ignored), ignored);
}

// Others may read the file meanwhile but not write it.
TReadableFile::TReadableFile(const std::string& path, std::error_code& error) {
  const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  error = file == INVALID_HANDLE_VALUE ? LastWindowsError() : std::error_code();
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

TReadableFile TReadableFile::StandardInput() {
  TReadableFile input;
  input.handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
  input.owned_ = false;
  return input;
}

TReadableFile::TReadableFile(TReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(other.owned_) {}

TReadableFile::~TReadableFile() {
  if (Of(handle_) != INVALID_HANDLE_VALUE && owned_) CloseHandle(Of(handle_));
}

std::uint64_t TReadableFile::PromisedSize() const {
  LARGE_INTEGER size{};
  if (GetFileType(Of(handle_)) == FILE_TYPE_DISK && GetFileSizeEx(Of(handle_), &size) &&
      size.QuadPart > 0) {
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  return 0;
}

TReadableFile::TRead TReadableFile::ReadAt(char* into, std::size_t count,
                                           std::uint64_t offset) const {
  TRead result;
  while (result.got < count) {
    const std::uint64_t at = offset + result.got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(count - result.got, MaxReadBytes));
    if (!ReadFile(Of(handle_), into + result.got, want, &got, &where)) {
      if (GetLastError() != ERROR_HANDLE_EOF) result.error = LastWindowsError();
      break;
    }
    if (got == 0) break;
    result.got += got;
  }
  return result;
}

TReadableFile::TRead TReadableFile::ReadNext(char* into, std::size_t count) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(count, MaxReadBytes));
  if (!ReadFile(Of(handle_), into, want, &got, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, {}};
    return {0, WindowsError(error)};
  }
  return {got, {}};
}

std::error_code TReadableFile::SeekTo(std::uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(Of(handle_), at, nullptr, FILE_BEGIN)) return LastWindowsError();
  return {};
}

}  // namespace tvk
