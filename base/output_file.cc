#include "base/output_file.h"

#include <optional>

#include "base/file_system.h"
#include "base/run_error.h"
#include "base/signals.h"

namespace tvk {
namespace {

constexpr std::string_view TemporaryMark = ".tvk-XXXXXX";

// The file as the user named it, and the system's reason, as a failed read
// says them: on a full disk, which file and why.
[[noreturn]] void ThrowWriteError(const std::string& path, std::error_code error) {
  throw TRunError("Stream write error in file \"" + FullPath(path) + "\". " +
                  SystemErrorText(error));
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

// ".<name>.tvk-XXXXXX" beside the target, so that what a killed run leaves
// is easy to find; ".<hash of the name>.tvk-XXXXXX" where that would be too
// long a name for the folder.
std::string TemporaryPattern(const TOutputCalls::TPlan& plan) {
  std::string stem = plan.fileName;
  if (1 + stem.size() + TemporaryMark.size() > plan.nameLimit) stem = HashedName(stem);
  return Joined(plan.folder, "." + stem + std::string(TemporaryMark));
}

}  // namespace

struct TOutputFile::TState {
  TState(const std::string& path, TOutputCalls& calls, std::uint32_t newFileMode)
      : path(path), calls(calls), newFileMode(newFileMode) {}
  ~TState() { Discard(); }

  void Open() {
    plan = calls.Plan(path, newFileMode);
    if (plan.direct) {
      if (const std::error_code error = calls.OpenDirect(plan, handle)) Fail(error);
      open = true;
      return;
    }
    std::string name = TemporaryPattern(plan);
    // Created and registered for removal as one step: a signal in between
    // would leave the file behind.
    const TTerminatingSignalsHeld held;
    if (const std::error_code error = calls.CreateTemporary(plan, name, handle)) Fail(error);
    open = true;
    temporary = name;
    removeOnSignal.emplace(temporary);
  }

  [[noreturn]] void Fail(std::error_code error) {
    Discard();
    ThrowFileError("Cannot create file", path, error);
  }

  void CloseOrThrow() {
    open = false;
    if (const std::error_code error = calls.Close(handle)) ThrowWriteError(path, error);
  }

  void Discard() noexcept {
    if (open) calls.Close(handle);
    open = false;
    if (!temporary.empty()) calls.Remove(temporary);
    temporary.clear();
    removeOnSignal.reset();
  }

  const std::string path;  // as given, for messages
  TOutputCalls& calls;
  const std::uint32_t newFileMode;
  TOutputCalls::TPlan plan;
  TOutputCalls::THandle handle = -1;
  bool open = false;
  std::string temporary;  // empty when writing the target directly
  std::optional<TRemoveOnTerminatingSignal> removeOnSignal;  // while temporary exists
  std::uint64_t written = 0;
};

TOutputFile::TOutputFile(const std::string& path, TOutputCalls& calls, std::uint32_t newFileMode)
    : state_(std::make_unique<TState>(path, calls, newFileMode)) {
  state_->Open();
}

TOutputFile::~TOutputFile() = default;

void TOutputFile::Write(std::string_view bytes) {
  TState& state = *state_;
  if (const std::error_code error = state.calls.Write(state.handle, bytes)) {
    ThrowWriteError(state.path, error);
  }
  // Only starts the write-back; the sync in Commit still waits for it.
  if (state.plan.replacing) state.calls.StartWriteBack(state.handle, state.written, bytes.size());
  state.written += bytes.size();
}

void TOutputFile::Commit(const std::function<void()>& beforeRename) {
  TState& state = *state_;
  if (state.temporary.empty()) {
    state.CloseOrThrow();
    return;
  }
  // When an existing file is replaced its old content must not be lost to a
  // crash between the rename and the write-back of the new content.
  if (state.plan.replacing) {
    if (const std::error_code error = state.calls.Sync(state.handle)) {
      ThrowWriteError(state.path, error);
    }
  }
  state.CloseOrThrow();
  if (beforeRename) beforeRename();
  if (const std::error_code error = state.calls.Rename(state.temporary, state.plan.target)) {
    ThrowFileError("Cannot create file", state.path, error);
  }
  state.temporary.clear();
  state.removeOnSignal.reset();
  if (state.plan.replacing) {
    if (const std::error_code error = state.calls.SyncFolder(state.plan.folder)) {
      ThrowWriteError(state.path, error);
    }
  }
}

}  // namespace tvk
