// A resolver layer for the tests: every lookup's answer is scripted, lookups
// can be held until the test lets them go, and it records what it was asked,
// how many lookups were in flight at once and at what priority they ran.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/resolver.h"
#include "tests/test_support.h"

namespace tvk::test {

class TScriptedResolver : public TResolverLayer {
 public:
  struct TAnswer {
    std::optional<std::string> name;  // none: there is no name
    std::string failure;              // when not empty, the lookup throws this
    bool noAnswer = false;            // the resolver gives no answer at all
  };

  // Answers for the address given as text; unscripted addresses get
  // "host-<last byte>.example".
  void Answer(std::string_view address, TAnswer answer);
  // The forward answer for a name; unscripted names have no addresses.
  void Forward(const std::string& name, TAddressesAnswer answer);
  // Held lookups wait until LetGo lets them go, a number at a time, or all.
  void HoldLookups();
  void LetGo(int count);
  void LetAllGo();
  void FailStart() { startFails_ = true; }
  // Every lookup takes this long before it answers.
  void Delay(std::chrono::milliseconds delay);

  bool Start() override { return !startFails_; }
  void Release() override {}
  TNameAnswer LookupName(const TIpAddress& address) override;
  TAddressesAnswer LookupAddresses(const std::string& name) override;

  std::vector<TIpAddress> Calls() const;
  int MaxInFlight() const;
  int InFlight() const;
  // The scheduling priority each lookup ran at (see OwnThreadPriority).
  std::vector<int> Priorities() const;
  // Waits until count lookups have begun; false after a generous time-out.
  bool WaitForCalls(std::size_t count) const;

 private:
  mutable std::mutex mutex_;  // guards every member below
  mutable std::condition_variable changed_;
  std::map<std::array<unsigned char, 16>, TAnswer> answers_;
  std::map<std::string, TAddressesAnswer> forward_;
  bool hold_ = false;
  int permits_ = 0;
  bool startFails_ = false;
  std::chrono::milliseconds delay_{0};
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<TIpAddress> calls_;
  std::vector<int> priorities_;
};

// Console lines as a dispatcher prints them, for tests to wait on.
class TLineRecorder {
 public:
  void Print(std::string_view line);
  // Waits until the line has been printed; false after a generous time-out.
  bool WaitFor(std::string_view line) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;  // guards lines_
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tvk::test
