// One reverse lookup on a thread of its own.
//
// The dispatcher starts one T1IP2dns per row of the address table; nobody
// joins a worker, and the worker object is released by its own thread when
// its body ends. Workers share with the dispatcher only a TLookupShare: the
// running-lookup counter (atomic), the resolver, and the table behind a
// mutex. When the dispatcher stops waiting it takes the table away under
// that mutex, so a worker still running then (abandoned) never touches the
// table or prints a line afterwards; it only decrements the counter, which
// lives as long as the last worker holding the share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "log/address_table.h"
#include "resolve/resolver.h"

namespace tvk {

// Writes one console line; the program passes its console writer.
using TLinePrinter = std::function<void(std::string_view)>;

// What both schedules are told about the lookups.
struct TLookupOptions {
  // Both are required; throws std::invalid_argument for an empty one.
  TLookupOptions(std::shared_ptr<TResolverLayer> resolver, TLinePrinter printLine);

  std::shared_ptr<TResolverLayer> resolver;
  // Prints progress lines, and the workers' failure lines.
  TLinePrinter printLine;
  // The most lookups at once; 30 is the fixed schedule's MaxRunningLookups.
  std::int32_t maxRunning = 30;
  // The rows to look up, in order; all of them when not given.
  std::optional<std::vector<std::int32_t>> rows;
  // A name counts only if its forward lookup gives the address back.
  bool confirm = false;
};

struct TLookupShare {
  // confirm: a name counts only if its forward lookup gives the address back.
  TLookupShare(TAddressTable& table, std::shared_ptr<TResolverLayer> resolver,
               TLinePrinter printLine, bool confirm = false);

  // Workers started and not yet finished.
  std::atomic<std::int32_t> RunningLookups{0};
  const std::shared_ptr<TResolverLayer> resolver;
  const TLinePrinter printLine;
  const bool confirm;

  // Guards table, every row's value and outcomes while workers run.
  std::mutex tableMutex;
  TAddressTable* table;  // null once the dispatcher has let go of the workers
  // How each row's lookup ended, by row; NotLookedUp for rows never started.
  std::vector<TLookupOutcome> outcomes;
  // Set with table going null; read without the mutex by threads that only
  // need to know whether to take more work.
  std::atomic<bool> abandoned{false};

  // Marks a row's lookup as started, before its worker runs.
  void MarkStarted(std::int32_t row);
  // From now on no worker touches the table or prints. Returns the outcomes
  // as they stand (rows still running: Unfinished); empty when called again.
  std::vector<TLookupOutcome> Abandon();
};

class T1IP2dns {
 public:
  // Creates the worker's thread one step below the caller's priority (nice
  // plus one) and starts it. Throws TRunError "Thread creation error: <text>"
  // when no thread can be had and "Thread Error: <text> (<code>)" when its
  // priority cannot be set; the body then never runs.
  static void Start(std::shared_ptr<TLookupShare> share, std::int32_t row);

  T1IP2dns(std::shared_ptr<TLookupShare> share, std::int32_t row)
      : share_(std::move(share)), row_(row) {}

  // Reads the row's address, resolves it and stores a name of two bytes or
  // more and how the lookup ended; prints "<address>  /!\ <message>" for a
  // failure; decrements the counter as its very last use of shared state.
  void Execute();

 private:
  std::string AddressToLookUp();
  void Store(TResolution result);
  // Records the failure as no answer and reports it.
  void Fail(const std::string& address, const std::string& message);
  void Report(const std::string& address, const std::string& message);

  std::shared_ptr<TLookupShare> share_;
  const std::int32_t row_;
};

}  // namespace tvk
