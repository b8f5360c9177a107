// The one error type of a run: a failure that stops the run and carries the
// text the user sees. Any module may throw it; the driver catches it for a
// run, and a few places catch it on purpose to give it a sharper message or
// to go on without what failed (a lookup worker, a pool thread that cannot
// be started, the input reader's failed mapping). Also the helpers that turn a
// system error into its text and a path into its full form, as messages show
// them. Callable from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tvk {

class TRunError : public std::runtime_error {
 public:
  explicit TRunError(const std::string& message) : std::runtime_error(message) {}
};

// The system's text for the error, with trailing spaces, control characters
// and full stops removed, so that it can end a sentence of our own.
std::string SystemErrorText(std::error_code error);
// The same for an errno value.
std::string SystemErrorText(int errnum);

// Bytes from a file as a message may show them: control bytes, bytes above
// ASCII, the quote and the backslash escaped (\t, \n, \r, \e, \xHH, \", \\),
// and the text cut after limit bytes with "...", so that a file cannot
// retitle or clear the user's terminal, cut the message short or flood it.
std::string QuotedForMessage(std::string_view bytes, std::size_t limit = 80);

// The path resolved against the current directory, as messages name files.
std::string FullPath(std::string_view path);

// "<what> "<full path>". <system text>", the form of every file failure.
[[noreturn]] void ThrowFileError(std::string_view what, std::string_view path,
                                 std::error_code error);

}  // namespace tvk
