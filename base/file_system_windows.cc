/*
 * Does the same work through Win32 calls: paths are turned into wide text for them, and handles
 * are kept as integers in handle_, where -1 equals INVALID_HANDLE_VALUE and so means closed. A
 * file's identity is its volume serial number and file index, read from an open handle. Offset
 * reads in both classes go through ReadAtOffset, which carries the offset in each request but
 * still moves the file position, so Append seeks to the end before it writes.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/file_system.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

// Keeps each request within the DWORD that ReadFile and WriteFile take; 5 GiB cast without this
// cap would become 1 GiB.
constexpr std::size_t MaxReadBytes = std::size_t{1} << 30;

HANDLE Of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Reads count bytes at offset of the file, as many as there are.
TReadableFile::TRead ReadAtOffset(HANDLE file, char* into, std::size_t count,
                                  std::uint64_t offset) {
  TReadableFile::TRead result;
  while (result.got < count) {
    // The offset goes in as two halves: 5 GiB is 0x140000000, so OffsetHigh is 1 and Offset
    // 0x40000000.
    const std::uint64_t at = offset + result.got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(count - result.got, MaxReadBytes));
    // With an OVERLAPPED, a read that starts at the end of the file fails with ERROR_HANDLE_EOF;
    // that is the normal end, not an error to report.
    if (!ReadFile(file, into + result.got, want, &got, &where)) {
      if (GetLastError() != ERROR_HANDLE_EOF) result.error = LastWindowsError();
      break;
    }
    if (got == 0) break;
    result.got += got;
  }
  return result;
}

// The file index comes in two halves and means something only together with its volume, so all
// three must match.
struct TIdentity {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const TIdentity&) const = default;
};

std::optional<TIdentity> IdentityOf(const std::string& path) {
  // Access 0 asks for attributes only, so the open does not clash with another program's share
  // mode. FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
  const HANDLE file =
      CreateFileW(WideText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return TIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::filesystem::path PathOf(const std::string& utf8) {
  // A path built from a plain char string would be read in the process's code page; char8_t marks
  // the bytes as UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool NamesExistingFile(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::error_code WhyNoExistingFile(const std::string& path) {
  // Answered here, without asking the system about an empty name.
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastWindowsError();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return {};
}

bool NameSameFile(const std::string& a, const std::string& b) {
  const std::optional<TIdentity> first = IdentityOf(a);
  const std::optional<TIdentity> second = IdentityOf(b);
  if (first && second) return *first == *second;
  // At least one path could not be opened, as when an output does not exist yet, so full names are
  // compared with links resolved as far as the path exists.
  std::error_code ignored;
  return std::filesystem::weakly_canonical(std::filesystem::absolute(PathOf(a), ignored),
                                           ignored) ==
         std::filesystem::weakly_canonical(std::filesystem::absolute(PathOf(b), ignored), ignored);
}

// Links are not followed by rules of our own on Windows: the system follows
// them as the caller's access allows.
std::string FollowLinks(const std::string& path, std::error_code& error) {
  error.clear();
  return path;
}

bool TrustedForCaller(const std::string& path) { return NamesExistingFile(path); }

std::size_t NameLimit(const std::string&) { return 255; }

bool IsStandardStream(const std::string& path, int stream) {
  // Any number other than 0 and 1 is taken as standard error.
  const DWORD which = stream == 0   ? STD_INPUT_HANDLE
                      : stream == 1 ? STD_OUTPUT_HANDLE
                                    : STD_ERROR_HANDLE;
  BY_HANDLE_FILE_INFORMATION standard{};
  // Fails for a console, which is no file, so no path matches it.
  if (!GetFileInformationByHandle(GetStdHandle(which), &standard)) return false;
  const std::optional<TIdentity> file = IdentityOf(path);
  return file && *file == TIdentity{standard.dwVolumeSerialNumber, standard.nFileIndexHigh,
                                    standard.nFileIndexLow};
}

// Others may read the file meanwhile but not write it.
TReadableFile::TReadableFile(const std::string& path, std::error_code& error, bool) {
  // The share mode works both ways: the open also fails while another program has the file open
  // for writing. A folder fails too, since FILE_FLAG_BACKUP_SEMANTICS is not given.
  const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  error = file == INVALID_HANDLE_VALUE ? LastWindowsError() : std::error_code();
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

TReadableFile TReadableFile::StandardInput() {
  TReadableFile input;
  input.handle_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
  // The handle belongs to the process, so the destructor must leave it open.
  input.owned_ = false;
  return input;
}

// The -1 left in the source is INVALID_HANDLE_VALUE, which its destructor skips.
TReadableFile::TReadableFile(TReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(other.owned_) {}

TReadableFile::~TReadableFile() {
  if (Of(handle_) != INVALID_HANDLE_VALUE && owned_) CloseHandle(Of(handle_));
}

TReadableFile::TRead TReadableFile::ReadAt(char* into, std::size_t count,
                                           std::uint64_t offset) const {
  return ReadAtOffset(Of(handle_), into, count, offset);
}

TReadableFile::TRead TReadableFile::ReadNext(char* into, std::size_t count) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(count, MaxReadBytes));
  // Without an OVERLAPPED the read starts at the file position and moves it on, so calls follow
  // one another through the file or pipe.
  if (!ReadFile(Of(handle_), into, want, &got, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, {}};
    return {0, WindowsError(error)};
  }
  return {got, {}};
}

namespace {

// Shared by PathState and State, so a state taken by path compares field by field with one taken
// from an open file. pseudo stays false here.
std::optional<TFileState> StateOfHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  TFileState state;
  // A folder also has the type FILE_TYPE_DISK, so its attribute is tested as well; pipes and
  // consoles fail the first test.
  state.regular = GetFileType(file) == FILE_TYPE_DISK &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  state.device = info.dwVolumeSerialNumber;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. Halves 2 and 5 give
  // 0x200000005.
  state.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  state.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // A FILETIME counts steps of 100 ns from 1601, unlike the POSIX value, so times compare only
  // with others taken on Windows.
  state.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return state;
}

}  // namespace

std::optional<TFileState> PathState(const std::string& path) {
  // Access 0 with full sharing lets a file be described even while another program is writing it.
  const HANDLE file =
      CreateFileW(WideText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<TFileState> state = StateOfHandle(file);
  CloseHandle(file);
  return state;
}

std::optional<TFileState> TReadableFile::State() const { return StateOfHandle(Of(handle_)); }

std::uint64_t TReadableFile::Position() const {
  LARGE_INTEGER at{};
  const LARGE_INTEGER none{};
  // A move by zero from the current place changes nothing and reports where it is. Pipes and
  // consoles have no such place and give 0.
  if (GetFileType(Of(handle_)) != FILE_TYPE_DISK ||
      !SetFilePointerEx(Of(handle_), none, &at, FILE_CURRENT)) {
    return 0;
  }
  return static_cast<std::uint64_t>(at.QuadPart);
}

std::string TScratchFile::Folder() {
  // GetTempPathW may return up to MAX_PATH + 1 characters, and the closing zero comes on top.
  wchar_t folder[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, folder);
  return length == 0 ? std::string(".") : Utf8Text(std::wstring_view(folder, length));
}

TScratchFile::TSpace TScratchFile::Space() {
  ULARGE_INTEGER free{};
  ULARGE_INTEGER total{};
  // The first figure is what the caller may use, which a disk quota can make smaller than the free
  // space of the volume. inMemory stays false.
  if (!GetDiskFreeSpaceExW(WideText(Folder()).c_str(), &free, &total, nullptr)) return {};
  TSpace space;
  space.free = free.QuadPart;
  space.total = total.QuadPart;
  return space;
}

// Deleted when its handle closes, so nothing of the log stays on the disk.
TScratchFile::TScratchFile(std::error_code& error) {
  wchar_t name[MAX_PATH];
  const std::wstring folder = WideText(Folder());
  // With 0 as its number GetTempFileNameW picks a free name and creates an empty file to hold it.
  // On failure handle_ stays -1, so the destructor does nothing.
  if (GetTempFileNameW(folder.c_str(), L"tvk", 0, name) == 0) {
    error = LastWindowsError();
    return;
  }
  // CREATE_ALWAYS because the file already exists by now. Share mode 0 keeps every other open out
  // while the handle lives.
  const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  error = file == INVALID_HANDLE_VALUE ? LastWindowsError() : std::error_code();
  // The empty file is still there when the open fails, and no handle exists to delete it on
  // closing. The error is taken first, since DeleteFileW may change it.
  if (file == INVALID_HANDLE_VALUE) DeleteFileW(name);
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

TScratchFile::~TScratchFile() {
  if (Of(handle_) != INVALID_HANDLE_VALUE && handle_ != -1) CloseHandle(Of(handle_));
}

std::error_code TScratchFile::Append(std::string_view bytes) {
  LARGE_INTEGER end{};
  const LARGE_INTEGER none{};
  // ReadAt leaves the position behind the bytes it read; without this seek, an append after
  // reading the first 100 bytes would overwrite from byte 100. No ReadAt may run between the seek
  // and the last write.
  if (!SetFilePointerEx(Of(handle_), none, &end, FILE_END)) return LastWindowsError();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), MaxReadBytes));
    if (!WriteFile(Of(handle_), bytes.data(), want, &written, nullptr)) return LastWindowsError();
    // Success with nothing written would repeat this loop for ever, so it is reported as a full
    // disk.
    if (written == 0) return WindowsError(ERROR_DISK_FULL);
    bytes.remove_prefix(written);
  }
  return {};
}

TReadableFile::TRead TScratchFile::ReadAt(char* into, std::size_t count,
                                          std::uint64_t offset) const {
  return ReadAtOffset(Of(handle_), into, count, offset);
}

}  // namespace tvk
