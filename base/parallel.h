// Running a few independent pieces of work on threads of their own, for the
// passes over a large log that are bound by memory and by the kernel's copying
// rather than by one core. Called from the main thread; every piece has ended
// when the call returns.
#pragma once

#include <cstddef>
#include <functional>

namespace tvk {

// How many pieces a pass over bytes of data should be cut into: one for
// small data, at most the machine's cores and a fixed cap for large data.
std::size_t PiecesFor(std::size_t bytes);

// Runs piece(0) .. piece(count - 1), piece 0 on the calling thread, the others
// on threads of their own (or on the caller, if no thread can be had). The
// first failure of any piece is rethrown once all have ended.
void RunPieces(std::size_t count, const std::function<void(std::size_t)>& piece);

}  // namespace tvk
