// An output that a long run appends to: opened for appending (created if
// missing, existing content kept; no temporary file, no rename), and
// reopened by name on request, so that logrotate can move it away and
// have the run write a new one. The system's calls are made only in
// append_file_<platform>.cc. One thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tvk {

class TAppendFile {
 public:
  // Throws TRunError "Cannot create file "<full path>". <why>".
  explicit TAppendFile(const std::string& path);
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Writes all the bytes at the file's end. Throws TRunError "Stream write
  // error in file "<full path>". <why>".
  void Write(std::string_view bytes);
  // Closes the file and opens the name again (a new file if it was moved
  // away). Throws like the constructor; the old file stays open then.
  void Reopen();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace tvk
