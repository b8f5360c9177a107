// Writing the output log without ever destroying data that is there already.
// A regular file (or a path that names nothing yet) is written to a temporary
// file beside it and renamed over it only when complete; anything else (a
// terminal, /dev/null, a FIFO) is written directly. The system's calls are
// made only in output_file_<platform>.cc. Used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tvk {

// Throws the TRunError "Cannot create file ..." that creating the output
// would, where the cause can be seen without creating anything: a missing
// folder, a path through something that is not a folder, a folder as the
// path. Lets a run fail before its lookups rather than after them.
void CheckOutputPath(const std::string& path);

class TOutputFile {
 public:
  // Throws TRunError "Cannot create file "<full path>". <system text>".
  explicit TOutputFile(const std::string& path);
  // Removes the temporary file unless Commit succeeded.
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Throws TRunError "Stream write error" on a failed or short write. When
  // an existing file is being replaced, the written bytes start on their way
  // to the disk at once, so that the sync before the rename has little left.
  void Write(std::string_view bytes);

  // Makes the written content the file's content; throws like Write, or
  // "Cannot create file ..." when the temporary file cannot take the name.
  void Commit();

 private:
  struct TState;  // the platform's handles and names
  std::unique_ptr<TState> state_;
};

}  // namespace tvk
