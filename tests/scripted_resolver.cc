/*
 * Answers lookups from a script, for callers on several threads, and records console lines for
 * tests to wait on. LookupName notes the call, waits while lookups are held, sleeps for the set
 * delay and only then reads its answer. One condition variable serves both held lookups and tests
 * waiting for calls, so changes are announced to all waiters.
 */
#include "tests/scripted_resolver.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "tests/test_support.h"

namespace tvk::test {

void TScriptedResolver::Answer(std::string_view address, TAnswer answer) {
  const std::optional<TIpAddress> converted = ConvertAddress(address);
  if (!converted) throw std::invalid_argument("not an address: " + std::string(address));
  std::lock_guard lock(mutex_);
  // Keyed by the bytes, so every spelling of an address shares one answer.
  answers_[converted->bytes] = std::move(answer);
}

void TScriptedResolver::Delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

int TScriptedResolver::InFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void TScriptedResolver::HoldLookups() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void TScriptedResolver::LetGo(int count) {
  {
    std::lock_guard lock(mutex_);
    // Permits add up and keep: those not used now let later lookups through.
    permits_ += count;
  }
  changed_.notify_all();
}

void TScriptedResolver::LetAllGo() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

void TScriptedResolver::Forward(const std::string& name, TAddressesAnswer answer) {
  std::lock_guard lock(mutex_);
  forward_[name] = std::move(answer);
}

TAddressesAnswer TScriptedResolver::LookupAddresses(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto scripted = forward_.find(name);
  // Forward lookups are neither recorded nor held nor delayed.
  if (scripted == forward_.end()) return {TAnswerKind::NotFound, {}};
  return scripted->second;
}

TNameAnswer TScriptedResolver::LookupName(const TIpAddress& address) {
  std::unique_lock lock(mutex_);
  // Recorded before the hold, so that WaitForCalls also sees lookups that are still held.
  calls_.push_back(address);
  priorities_.push_back(OwnThreadPriority());
  maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !hold_ || permits_ > 0; });
  // The wait ended with a permit left or the hold lifted, so this cannot go below zero. After
  // LetGo(2), two held lookups pass and a third waits.
  if (hold_) --permits_;
  if (delay_.count() > 0) {
    // Copied under the lock, then slept without it, so that delayed lookups overlap instead of
    // queueing for the mutex.
    const std::chrono::milliseconds delay = delay_;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  // Counted down before the answer is chosen, so a lookup that throws does not stay in flight.
  --inFlight_;
  const auto scripted = answers_.find(address.bytes);
  if (scripted == answers_.end()) {
    const int last = address.bytes[address.family == TIpAddress::TFamily::V4 ? 3 : 15];
    return {TAnswerKind::Found, "host-" + std::to_string(last) + ".example"};
  }
  const TAnswer& answer = scripted->second;
  // A scripted failure wins over noAnswer, and noAnswer over a name.
  if (!answer.failure.empty()) throw std::runtime_error(answer.failure);
  if (answer.noAnswer) return {TAnswerKind::NoAnswer, {}};
  if (!answer.name) return {TAnswerKind::NotFound, {}};
  return {TAnswerKind::Found, *answer.name};
}

std::vector<TIpAddress> TScriptedResolver::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int TScriptedResolver::MaxInFlight() const {
  std::lock_guard lock(mutex_);
  return maxInFlight_;
}

std::vector<int> TScriptedResolver::Priorities() const {
  std::lock_guard lock(mutex_);
  return priorities_;
}

bool TScriptedResolver::WaitForCalls(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The count covers all calls since construction, so lookups begun earlier satisfy it at once.
  return changed_.wait_for(lock, WaitLimit, [&] { return calls_.size() >= count; });
}

void TLineRecorder::Print(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  changed_.notify_all();
}

bool TLineRecorder::WaitFor(std::string_view line) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, WaitLimit, [&] {
    // Matches the whole line and searches everything printed so far, so a line printed before the
    // wait began counts too.
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  });
}

std::vector<std::string> TLineRecorder::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace tvk::test
