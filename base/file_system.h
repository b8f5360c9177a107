// Reading files and asking what a path names, behind standard types; the
// system's calls are made only in file_system_<platform>.cc (file_system.cc
// holds what needs none). A TReadableFile may be read at different offsets
// from several threads at once; the rest may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tvk {

// Whether the path names an existing file that is not a directory.
bool NamesExistingFile(const std::string& path);
// Why the path names no existing file: the system's error for it, or
// is_a_directory; none when it names one.
std::error_code WhyNoExistingFile(const std::string& path);

// Whether the two paths name the same file: the same file where both exist
// (through any link), else the same full path once links are resolved.
bool NameSameFile(const std::string& a, const std::string& b);

// What tells one file from another and a changed file from an unchanged
// one: its identity on the system, its size and when it was last written.
struct TFileState {
  bool regular = false;      // a regular file (not a pipe, device or folder)
  std::uint64_t device = 0;  // with inode: which file it is
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's finest unit
  // On a file system of the kernel's own (proc, sysfs and the like), whose
  // sizes promise nothing: a sysfs file says 4096 and gives fewer bytes.
  bool pseudo = false;
};

// The state of the file at path (links followed); nothing when there is none.
std::optional<TFileState> PathState(const std::string& path);

// The file a path finally names, its chain of links followed as a shell's
// redirect follows them (a dangling link names the file it would create),
// but a link in a sticky folder that anyone may write to (/tmp) only when it
// belongs to the caller or to the folder's owner, as a kernel that protects
// links rules: another user's link must not make us read or replace a file
// of ours. Sets error (EACCES for such a link, ELOOP for a loop) and returns
// path when it cannot.
std::string FollowLinks(const std::string& path, std::error_code& error);

// Whether a file's content may be trusted as the caller's own: it is not in
// a folder anyone may write to, or it belongs to the caller or the folder's
// owner. False for a file that is not there.
bool TrustedForCaller(const std::string& path);

// The longest file name the folder takes.
std::size_t NameLimit(const std::string& folder);

// What stands for a file name too long to take a suffix in its folder: 16
// hex digits of a hash of the name, the same in every run and on every
// platform, so that a file named after it (a temporary output, a lock) is
// found again by the next run.
std::string HashedName(std::string_view name);

// Whether path names the file that the standard stream (0, 1 or 2) is.
bool IsStandardStream(const std::string& path, int stream);

// A file open for reading; closed when the object goes.
class TReadableFile {
 public:
  struct TRead {
    std::size_t got = 0;  // bytes delivered, fewer than asked at end of file
    std::error_code error;
  };

  // Opens path for reading, or sets error and leaves the object closed.
  // With nonBlocking, opening a FIFO with no writer does not wait.
  TReadableFile(const std::string& path, std::error_code& error, bool nonBlocking = false);
  // The process's standard input, which stays open when the object goes.
  static TReadableFile StandardInput();
  TReadableFile(TReadableFile&& other) noexcept;
  ~TReadableFile();
  TReadableFile(const TReadableFile&) = delete;
  TReadableFile& operator=(const TReadableFile&) = delete;

  // Reads count bytes at offset, as many as there are; safe from several
  // threads at once. May move the file position (Windows does), so a file
  // is read either at offsets or on with ReadNext, not both.
  TRead ReadAt(char* into, std::size_t count, std::uint64_t offset) const;
  // Reads what the next read delivers at the file position (0 at end).
  TRead ReadNext(char* into, std::size_t count);
  // The file position now (where standard input stands); 0 where it has none.
  std::uint64_t Position() const;
  // The open file's state (pseudo told too); nothing when the system
  // cannot say.
  std::optional<TFileState> State() const;

 private:
  TReadableFile() = default;

  std::intptr_t handle_ = -1;  // the system's handle; a file descriptor on POSIX
  bool owned_ = true;          // closed when the object goes
};

// A file for the run's own use in the temporary folder (TMPDIR, else /tmp;
// on Windows the user's temporary folder), which no other process can open
// and which is gone when the object goes or the process ends.
class TScratchFile {
 public:
  // Creates it, or sets error and leaves the object closed.
  explicit TScratchFile(std::error_code& error);
  ~TScratchFile();
  TScratchFile(const TScratchFile&) = delete;
  TScratchFile& operator=(const TScratchFile&) = delete;

  // The folder it is in, for messages.
  static std::string Folder();
  // What the folder's file system has: all zero when it cannot say.
  struct TSpace {
    std::uint64_t free = 0;   // bytes still free for the caller
    std::uint64_t total = 0;  // bytes in all
    bool inMemory = false;    // tmpfs and the like: its pages are memory
  };
  static TSpace Space();

  // Writes all the bytes at the end.
  std::error_code Append(std::string_view bytes);
  // Reads count bytes at offset; safe from several threads at once.
  TReadableFile::TRead ReadAt(char* into, std::size_t count, std::uint64_t offset) const;

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace tvk
