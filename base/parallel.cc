/*
 * Cuts a pass by size and runs its pieces on threads, holding back their exceptions until every
 * thread has been joined.
 */
#include "base/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signals.h"

namespace tvk {
namespace {

constexpr std::size_t MinBytesPerPiece = std::size_t{32} << 20;
constexpr std::size_t MaxPieces = 8;

}  // namespace

std::size_t PiecesFor(std::size_t bytes) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  // With 4 cores, 100 MiB gives 100 / 32 = 3 pieces; under 64 MiB the result is 1.
  return std::clamp<std::size_t>(bytes / MinBytesPerPiece, 1, std::min(cores, MaxPieces));
}

void RunPieces(std::size_t count, const std::function<void(std::size_t)>& piece) {
  // One slot per piece lets the threads store failures without a lock. An exception leaving a
  // thread's function would end the process.
  std::vector<std::exception_ptr> failures(count);
  const auto guarded = [&](std::size_t k) {
    try {
      piece(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < count; ++k) {
    try {
      const TTerminatingSignalsHeld held;
      threads.emplace_back(guarded, k);
    } catch (const std::system_error&) {
      guarded(k);
    }
  }
  if (count > 0) guarded(0);
  for (std::thread& thread : threads) thread.join();
  // The lowest-numbered failure wins, whichever happened first.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace tvk
