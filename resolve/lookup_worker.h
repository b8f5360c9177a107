// One reverse lookup on a thread of its own.
//
// The fixed schedule starts one T1IP2dns per row of the address table, and
// the pool runs a T1IP2dns body for each row it takes; nobody joins a
// worker, and the worker object is released by its own thread when its
// body ends. Workers share with the phase only a TLookupShare (see
// lookup_share.h). When the phase stops waiting it takes the table away
// under the share's mutex, so a worker still running then (abandoned) never
// touches the table or prints a line afterwards; it only decrements the
// counter, which lives as long as the last worker holding the share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "resolve/lookup_share.h"
#include "resolve/resolver.h"

namespace tvk {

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
