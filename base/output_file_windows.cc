// The output on Windows: a temporary file beside the target, moved over it
// with MoveFileExW once complete and flushed. The temporary file is opened
// to share deletion, so that a Ctrl-C can remove it while it is written.
// Links are not followed by rules of our own, and the new file takes its
// folder's permissions.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>

#include "base/output_file.h"
#include "base/run_error.h"
#include "base/windows_text.h"

namespace tvk {
namespace {

constexpr std::size_t MaxNameBytes = 255;
constexpr int NameTries = 100;

[[noreturn]] void ThrowCreateError(const std::string& path, std::error_code error) {
  ThrowFileError("Cannot create file", path, error);
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Whether the target exists and is no file on a disk (a device such as NUL
// or CON, a pipe), which is written directly rather than replaced.
bool IsDevice(const std::string& path) {
  const HANDLE file =
      CreateFileW(WideText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool device = GetFileType(file) != FILE_TYPE_DISK;
  CloseHandle(file);
  return device;
}

// The six X's at the end of the name become random letters; a name that is
// taken is tried again with others.
void FillRandomly(std::string& name, std::mt19937_64& random) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = Letters[random() % (sizeof(Letters) - 1)];
  }
}

HANDLE AsHandle(TOutputCalls::THandle handle) { return reinterpret_cast<HANDLE>(handle); }
TOutputCalls::THandle FromHandle(HANDLE handle) {
  return reinterpret_cast<TOutputCalls::THandle>(handle);
}

class TWindowsOutputCalls : public TOutputCalls {
 public:
  TPlan Plan(const std::string& path, std::uint32_t) override {
    const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ThrowCreateError(path, WindowsError(ERROR_ACCESS_DENIED));
    }
    TPlan plan;
    plan.target = path;
    plan.direct = IsDevice(path);
    plan.replacing = !plan.direct && attributes != INVALID_FILE_ATTRIBUTES;
    const std::filesystem::path target = PathOf(path);
    plan.folder = target.has_parent_path() ? Utf8Of(target.parent_path()) : ".";
    plan.fileName = Utf8Of(target.filename());
    plan.nameLimit = MaxNameBytes;
    return plan;
  }

  std::error_code OpenDirect(const TPlan& plan, THandle& handle) override {
    const HANDLE file = CreateFileW(WideText(plan.target).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastWindowsError();
    handle = FromHandle(file);
    return {};
  }

  std::error_code CreateTemporary(const TPlan&, std::string& name, THandle& handle) override {
    std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < NameTries; ++attempt) {
      FillRandomly(name, random);
      const HANDLE file = CreateFileW(WideText(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        handle = FromHandle(file);
        return {};
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return LastWindowsError();
    }
    return WindowsError(ERROR_FILE_EXISTS);
  }

  std::error_code Write(THandle handle, std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(AsHandle(handle), bytes.data(), want, &written, nullptr))
        return LastWindowsError();
      if (written == 0) return WindowsError(ERROR_WRITE_FAULT);
      bytes.remove_prefix(written);
    }
    return {};
  }

  // Windows has no early start of the write-back.
  void StartWriteBack(THandle, std::uint64_t, std::uint64_t) override {}

  std::error_code Sync(THandle handle) override {
    return FlushFileBuffers(AsHandle(handle)) ? std::error_code() : LastWindowsError();
  }

  std::error_code Close(THandle handle) override {
    return CloseHandle(AsHandle(handle)) ? std::error_code() : LastWindowsError();
  }

  std::error_code Rename(const std::string& from, const std::string& to) override {
    if (MoveFileExW(WideText(from).c_str(), WideText(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    return LastWindowsError();
  }

  void Remove(const std::string& name) noexcept override { DeleteFileW(WideText(name).c_str()); }

  // MOVEFILE_WRITE_THROUGH has the move on the disk when it returns.
  std::error_code SyncFolder(const std::string&) override { return {}; }
};

}  // namespace

void CheckOutputPath(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WideText(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      ThrowCreateError(path, WindowsError(ERROR_ACCESS_DENIED));
    return;
  }
  const std::filesystem::path target = PathOf(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES ||
      !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ThrowCreateError(path, WindowsError(ERROR_PATH_NOT_FOUND));
  }
}

TOutputCalls& SystemOutputCalls() {
  static TWindowsOutputCalls calls;
  return calls;
}

}  // namespace tvk
