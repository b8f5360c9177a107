// The console line writer: whole lines to standard output or standard error,
// callable from the main thread and from every lookup worker at once. A line
// is never interleaved with another thread's line. This is the program's one
// piece of global mutable state.
#pragma once

#include <string_view>

#include "app/standard_streams.h"

namespace tvk {

// Chooses where WriteConsoleLine(text) goes. Standard output by default; the
// driver moves messages to standard error when standard output carries the log.
void SetMessageStream(TConsoleStream stream);

// Writes text and CR LF to the message stream. On a terminal the line is
// handed over at once; redirected standard output is buffered until FlushConsole.
// Throws TRunError if the stream cannot be written (now or earlier).
void WriteConsoleLine(std::string_view text);
void WriteConsoleLine(TConsoleStream stream, std::string_view text);

// Writes raw bytes (already ended by line breaks) in order with the lines.
void WriteConsoleBytes(TConsoleStream stream, std::string_view bytes);

// Hands everything buffered to the system. Throws TRunError if any write to
// standard output failed during the process, so that no failure goes unreported.
void FlushConsole();

}  // namespace tvk
