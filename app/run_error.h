// The one error type of a run: a failure that stops the run and carries the
// text the user sees. Any module may throw it; only the driver catches it for
// a run (workers catch their own failures). Also the helper that turns an
// errno value into the system's text as messages show it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tvk {

class TRunError : public std::runtime_error {
 public:
  explicit TRunError(const std::string& message) : std::runtime_error(message) {}
};

// The system's text for errnum, with trailing spaces, control characters and
// full stops removed, so that it can end a sentence of our own.
std::string SystemErrorText(int errnum);

// The path resolved against the current directory, as messages name files.
std::string FullPath(std::string_view path);

}  // namespace tvk
