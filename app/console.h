// The console line writer: whole lines to standard output or standard error,
// callable from the main thread and from every lookup worker at once. A line
// is never interleaved with another thread's line. Its streams are global
// mutable state, as is, in base/signals, the table of files a terminating
// signal removes (a signal handler reaches nothing else); there is no other.
#pragma once

#include <string_view>

#include "app/standard_streams.h"

namespace tvk {

// Chooses where WriteConsoleLine(text) goes. Standard output by default; the
// driver moves messages to standard error when standard output carries the log.
void SetMessageStream(TConsoleStream stream);

// Whether the message stream is a terminal (someone is watching it).
bool MessageStreamIsTerminal();

// Writes text and CR LF to the message stream, handed to the system at once
// whether the stream is a terminal or not. Throws TRunError if the stream
// cannot be written (now or earlier).
void WriteConsoleLine(std::string_view text);
void WriteConsoleLine(TConsoleStream stream, std::string_view text);

// On a terminal message stream only: shows text on the current line in
// place of what was shown there before (a pass's progress, the bar), cut
// short of the terminal's last column, and clears it. Elsewhere nothing is
// written. A line written meanwhile, from any thread, takes the status
// line's place and the status line is drawn again below it. Main thread.
void WriteConsoleStatus(std::string_view text);
void ClearConsoleStatus();

// Writes raw bytes (already ended by line breaks) in order with the lines;
// buffered when standard output is redirected, until FlushConsole or the
// next line.
void WriteConsoleBytes(TConsoleStream stream, std::string_view bytes);

// Whether standard output's reader has gone (a pipe closed at its other
// end) while text that is only shown went to it (--help | head -n 1); that
// failure is then forgotten, since the reader saw all it wanted. Main thread.
bool ForgiveClosedOutputPipe();

// Hands everything buffered to the system. Throws TRunError if any write to
// standard output failed during the process, so that no failure goes unreported.
void FlushConsole();

}  // namespace tvk
