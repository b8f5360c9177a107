// The input of a live log as the follow mode reads it: standard input (a
// pipe that may never end), or a file followed by its name as tail -F
// follows one. The system's calls are made only in
// follow_input_<platform>.cc. One reader thread reads and waits; Interrupt
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tvk {

class TFollowInput {
 public:
  // Whether this platform follows a live log at all.
  static bool Supported();

  // Standard input, to its end.
  static std::unique_ptr<TFollowInput> StandardInput();
  // The file, from its end, or from its start when fromStart. A name that
  // is no regular file (a FIFO) is read as standard input is, to its end.
  // Throws TRunError "Cannot open file "<full path>". <why>".
  static std::unique_ptr<TFollowInput> File(const std::string& path, bool fromStart);

  virtual ~TFollowInput() = default;

  struct TRead {
    std::size_t bytes = 0;  // 0 and not ended: nothing to read now
    bool ended = false;     // a stream's end; a followed file never ends
  };
  // Reads what is there, at most size bytes. Throws TRunError "Cannot read
  // file ...".
  virtual TRead Read(char* buffer, std::size_t size) = 0;
  // Sleeps until Interrupt, or until more may be there: a stream's next
  // bytes, and for a followed file at most atMost (a file tells no one of
  // its growth).
  virtual void Wait(std::chrono::milliseconds atMost) = 0;
  // Makes the current or next Wait return. Any thread.
  virtual void Interrupt() = 0;

  // What became of a followed file's name, once what was there is read:
  // Rotated, the name is another file now; CutShort, the file is shorter
  // than what was read of it (copytruncate). Always None for a stream, and
  // while the name names nothing (between a rename and a new file).
  enum class TChange { None, Rotated, CutShort };
  virtual TChange Check() = 0;
  // After Rotated: goes on with the file the name names now, from its
  // start; false when it cannot be opened (yet), the old file then stays.
  virtual bool Reopen() = 0;
  // After CutShort: goes on from the file's start.
  virtual void Rewind() = 0;
  // The followed file's name as messages give it; empty for standard input.
  virtual std::string Name() const = 0;
};

}  // namespace tvk
