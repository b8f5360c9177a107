// The process's standard output and standard error as the console writer
// sees them, behind standard types; the system's calls are made only in
// standard_streams_<platform>.cc. Callable from any thread, one writer per
// stream at a time.
#pragma once

#include <string_view>
#include <system_error>

namespace tvk {

enum class TConsoleStream { Output, Error };

// Whether the stream is a terminal, which gets each line at once.
bool IsTerminal(TConsoleStream stream);

// How many characters a line of the terminal holds; 0 when it cannot say
// (no terminal).
std::size_t TerminalColumns(TConsoleStream stream);

// Writes all the bytes, waiting while the stream cannot take more; the
// error of the write that failed, if one did.
std::error_code WriteAll(TConsoleStream stream, std::string_view bytes);

// Whether the error of a write says that the stream's reader has gone (a
// pipe closed at its other end).
bool IsClosedPipe(std::error_code error);

}  // namespace tvk
