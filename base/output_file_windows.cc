// The output on Windows: a temporary file beside the target, moved over it
// with MoveFileExW once complete and flushed. The temporary file is opened
// to share deletion, so that a Ctrl-C can remove it while it is written.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "base/run_error.h"
#include "base/signals.h"
#include "base/windows_text.h"
#include "base/output_file.h"

namespace tvk {
namespace {

constexpr std::size_t MaxNameBytes = 255;
constexpr std::string_view TemporaryMark = ".tvk-";
constexpr int NameTries = 100;

[[noreturn]] void ThrowCreateError(const std::string& path, std::error_code error) {
  ThrowFileError("Cannot create file", path, error);
}

[[noreturn]] void ThrowWriteError() { throw TRunError("Stream write error"); }

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::uint64_t NameHash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

// ".<name>.tvk-XXXXXX" beside the target with six random characters, or
// ".<hash of the name>.tvk-XXXXXX" where that would be too long a name.
std::string TemporaryName(const std::filesystem::path& target, std::mt19937_64& random) {
  std::string stem = Utf8Of(target.filename());
  if (1 + stem.size() + TemporaryMark.size() + 6 > MaxNameBytes) {
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(NameHash(stem)));
    stem = hex;
  }
  static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = "." + stem + std::string(TemporaryMark);
  for (int i = 0; i < 6; ++i) name += Letters[random() % (sizeof(Letters) - 1)];
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  return Utf8Of(folder / PathOf(name));
}

// Whether the target exists and is no file on a disk (a device such as NUL
// or CON, a pipe), which is written directly rather than replaced.
bool IsDevice(const std::string& path) {
  const HANDLE file = CreateFileW(WideText(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool device = GetFileType(file) != FILE_TYPE_DISK;
  CloseHandle(file);
  return device;
}

}  // namespace

struct TOutputFile::TState {
  explicit TState(const std::string& path) : path(path) {}
  ~TState() { Discard(); }

  void OpenDirect() {
    handle = CreateFileW(WideText(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) ThrowCreateError(path, LastWindowsError());
  }

  void OpenTemporary(bool replacingFile) {
    std::mt19937_64 random{std::random_device{}()};
    const std::filesystem::path target = PathOf(path);
    for (int attempt = 0; attempt < NameTries; ++attempt) {
      const std::string name = TemporaryName(target, random);
      handle = CreateFileW(WideText(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        temporary = name;
        removeOnSignal.emplace(temporary);
        replacing = replacingFile;
        return;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) ThrowCreateError(path, LastWindowsError());
    }
    ThrowCreateError(path, WindowsError(ERROR_FILE_EXISTS));
  }

  void CloseOrThrow() {
    const HANDLE closing = handle;
    handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(closing)) ThrowWriteError();
  }

  void Discard() noexcept {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    if (!temporary.empty()) DeleteFileW(WideText(temporary).c_str());
    temporary.clear();
    removeOnSignal.reset();
  }

  const std::string path;  // as given, for messages and as the target
  std::string temporary;   // empty when writing the target directly
  std::optional<TRemoveOnTerminatingSignal> removeOnSignal;  // while temporary exists
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool replacing = false;  // an existing file is being replaced
};

void CheckOutputPath(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) ThrowCreateError(path, WindowsError(ERROR_ACCESS_DENIED));
    return;
  }
  const std::filesystem::path target = PathOf(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ThrowCreateError(path, WindowsError(ERROR_PATH_NOT_FOUND));
  }
}

TOutputFile::TOutputFile(const std::string& path) : state_(std::make_unique<TState>(path)) {
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ThrowCreateError(path, WindowsError(ERROR_ACCESS_DENIED));
  }
  if (IsDevice(path)) {
    state_->OpenDirect();
    return;
  }
  state_->OpenTemporary(attributes != INVALID_FILE_ATTRIBUTES);
}

TOutputFile::~TOutputFile() = default;

void TOutputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(state_->handle, bytes.data(), want, &written, nullptr) || written == 0) {
      ThrowWriteError();
    }
    bytes.remove_prefix(written);
  }
}

void TOutputFile::Commit() {
  TState& state = *state_;
  if (state.temporary.empty()) {
    state.CloseOrThrow();
    return;
  }
  // The old content must not be lost to a crash between the move and the
  // write-back of the new content.
  if (state.replacing && !FlushFileBuffers(state.handle)) ThrowWriteError();
  state.CloseOrThrow();
  if (!MoveFileExW(WideText(state.temporary).c_str(), WideText(state.path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ThrowCreateError(state.path, LastWindowsError());
  }
  state.temporary.clear();
  state.removeOnSignal.reset();
}

}  // namespace tvk
