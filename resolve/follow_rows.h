// The addresses a live log has met, one row each (keyed by the address as
// the system writes it, so that every spelling of one address shares its
// lookup), with what is known of each: asked and not yet answered, or
// settled (a name or none) until the answer expires. Rows that no line
// waits for are forgotten past a bound, so an endless log keeps bounded
// memory. Pure logic over the times it is given; one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tvk {

class TFollowRows {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TFollowRows(std::size_t mostRows) : mostRows_(mostRows), forgetAt_(mostRows) {}

  struct TFound {
    std::int32_t row = -1;
    // Neither asked nor settled (new, or its answer expired): the caller
    // asks, from the cache or a lookup, and marks it Asked.
    bool unknown = false;
  };
  // The address's row at now, made if it has none.
  TFound Find(const std::string& address, TClock::time_point now);
  void MarkAsked(std::int32_t row) { Row(row).state = TState::Asked; }
  // The answer: a name, or none (empty); it holds until then.
  void Settle(std::int32_t row, std::string name, TClock::time_point until);
  bool Settled(std::int32_t row) const { return Row(row).state == TState::Settled; }
  bool Asked(std::int32_t row) const { return Row(row).state == TState::Asked; }
  // The settled name; empty for none.
  std::string_view Name(std::int32_t row) const { return Row(row).name; }
  const std::string& Address(std::int32_t row) const { return Row(row).address; }

  // Lines waiting on the row, so it is not forgotten under them.
  void AddWaiter(std::int32_t row) { ++Row(row).waiters; }
  void RemoveWaiter(std::int32_t row) { --Row(row).waiters; }

  // Rows known.
  std::size_t Count() const { return rowOf_.size(); }

 private:
  enum class TState { Unknown, Asked, Settled };
  struct TRow {
    std::string address;
    TState state = TState::Unknown;
    std::string name;
    TClock::time_point until;
    std::size_t waiters = 0;
  };

  TRow& Row(std::int32_t row) { return rows_[static_cast<std::size_t>(row)]; }
  const TRow& Row(std::int32_t row) const { return rows_[static_cast<std::size_t>(row)]; }
  static TRow Fresh(const std::string& address);
  std::int32_t NewRow(const std::string& address);
  // Forgets the settled rows no line waits for, when the rows are too many.
  void ForgetIdle();

  const std::size_t mostRows_;
  std::size_t forgetAt_;  // the count of rows at which idle ones are forgotten
  std::vector<TRow> rows_;
  std::vector<std::int32_t> freeRows_;
  std::unordered_map<std::string, std::int32_t> rowOf_;
};

}  // namespace tvk
