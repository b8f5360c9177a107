// Reading files and asking what a path names, behind standard types; the
// system's calls are made only in file_system_<platform>.cc. A TReadableFile
// may be read at different offsets from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace tvk {

// Whether the path names an existing file that is not a directory.
bool NamesExistingFile(const std::string& path);

// Whether the two paths name the same file: the same file where both exist
// (through any link), else the same full path once links are resolved.
bool NameSameFile(const std::string& a, const std::string& b);

// A file open for reading; closed when the object goes.
class TReadableFile {
 public:
  struct TRead {
    std::size_t got = 0;  // bytes delivered, fewer than asked at end of file
    std::error_code error;
  };

  // Opens path for reading, or sets error and leaves the object closed.
  TReadableFile(const std::string& path, std::error_code& error);
  // The process's standard input, which stays open when the object goes.
  static TReadableFile StandardInput();
  TReadableFile(TReadableFile&& other) noexcept;
  ~TReadableFile();
  TReadableFile(const TReadableFile&) = delete;
  TReadableFile& operator=(const TReadableFile&) = delete;

  // The size of a regular file with content; 0 for anything else (a pipe, a
  // device, a /proc file), whose size promises nothing.
  std::uint64_t PromisedSize() const;

  // Reads count bytes at offset, as many as there are; safe from several
  // threads at once. May move the file position (Windows does): SeekTo
  // before reading on with ReadNext.
  TRead ReadAt(char* into, std::size_t count, std::uint64_t offset) const;
  // Reads what the next read delivers at the file position (0 at end).
  TRead ReadNext(char* into, std::size_t count);
  // Moves the file position, for ReadNext after ReadAt.
  std::error_code SeekTo(std::uint64_t offset);

 private:
  TReadableFile() = default;

  std::intptr_t handle_ = -1;  // the system's handle; a file descriptor on POSIX
  bool owned_ = true;          // closed when the object goes
};

}  // namespace tvk
