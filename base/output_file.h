// Writing a file without ever destroying data that is there already: the
// output log and the lookup cache. A regular file (or a path that names
// nothing yet) is written to a temporary file beside it and renamed over it
// only when complete; anything else (a terminal, /dev/null, a FIFO) is
// written directly. output_file.cc holds what every platform shares (the
// temporary's name, the order of commit and discard); the system's calls
// are made only in output_file_<platform>.cc, behind TOutputCalls. Used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tvk {

// Throws the TRunError "Cannot create file ..." that creating the output
// would, where the cause can be seen without creating anything: a missing
// folder, a path through something that is not a folder, a folder as the
// path. Lets a run fail before its lookups rather than after them.
void CheckOutputPath(const std::string& path);

// The system's part of writing an output, one call each. The platform file
// gives SystemOutputCalls(); a test may wrap it to see the calls and their
// order.
class TOutputCalls {
 public:
  using THandle = std::intptr_t;

  // Where the content goes, as the platform's rules find it.
  struct TPlan {
    std::string target;           // the file that gets the content (links followed)
    bool direct = false;          // not a regular file: written in place
    bool replacing = false;       // an existing regular file is replaced
    std::string folder;           // the target's folder, for the temporary file
    std::string fileName;         // the target's own name
    std::size_t nameLimit = 255;  // the longest name the folder takes
    std::uint32_t mode = 0;       // what the replacement keeps of the old file
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
  };

  virtual ~TOutputCalls() = default;
  // Throws TRunError "Cannot create file "<full path>". <text>" for a path
  // that cannot be an output. A new file gets newFileMode less the umask.
  virtual TPlan Plan(const std::string& path, std::uint32_t newFileMode) = 0;
  // Opens the target to write it in place; an error when it cannot.
  virtual std::error_code OpenDirect(const TPlan& plan, THandle& handle) = 0;
  // Creates a new file whose name is name with its trailing XXXXXX made
  // unique, sets name to it, and gives it what the plan keeps of the old
  // file (its mode, and its owner where the caller may give that).
  virtual std::error_code CreateTemporary(const TPlan& plan, std::string& name,
                                          THandle& handle) = 0;
  // Writes all the bytes.
  virtual std::error_code Write(THandle handle, std::string_view bytes) = 0;
  // Starts the written range on its way to the disk without waiting.
  virtual void StartWriteBack(THandle handle, std::uint64_t from, std::uint64_t count) = 0;
  virtual std::error_code Sync(THandle handle) = 0;
  virtual std::error_code Close(THandle handle) = 0;
  virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
  // Makes a rename in the folder survive a crash.
  virtual std::error_code SyncFolder(const std::string& folder) = 0;
  virtual void Remove(const std::string& name) noexcept = 0;
};

TOutputCalls& SystemOutputCalls();

// The mode of a new output before the umask; the lookup cache, which holds
// clients' addresses, is made for its owner alone.
constexpr std::uint32_t PublicFileMode = 0666;
constexpr std::uint32_t PrivateFileMode = 0600;

class TOutputFile {
 public:
  // Throws TRunError "Cannot create file "<full path>". <system text>". An
  // existing file keeps its mode; a new one gets newFileMode.
  explicit TOutputFile(const std::string& path, TOutputCalls& calls = SystemOutputCalls(),
                       std::uint32_t newFileMode = PublicFileMode);
  // Removes the temporary file unless Commit succeeded.
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Throws TRunError "Stream write error in file "<full path>". <system
  // text>" on a failed or short write. When
  // an existing file is being replaced, the written bytes start on their way
  // to the disk at once, so that the sync before the rename has little left.
  void Write(std::string_view bytes);

  // Makes the written content the file's content: a replaced file's new
  // content is on the disk before the rename, and the rename on the disk
  // before Commit returns, so a crash leaves the old or the new file whole
  // and a finished run's file in place. (A new file replaces nothing and
  // waits for no disk, as cp does not.) Throws like Write, or "Cannot create file ..." when
  // the temporary file cannot take the name. beforeRename, when given, runs
  // just before the rename (after the sync) and may throw to leave the old
  // file as it was.
  void Commit(const std::function<void()>& beforeRename = {});

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace tvk
