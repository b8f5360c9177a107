#include "resolve/follow_rows.h"

#include <algorithm>

namespace tvk {

TFollowRows::TFound TFollowRows::Find(const std::string& address, TClock::time_point now) {
  const auto found = rowOf_.find(address);
  if (found == rowOf_.end()) {
    ForgetIdle();
    return {NewRow(address), true};
  }
  TRow& row = Row(found->second);
  if (row.state == TState::Settled && now >= row.until) {
    row.state = TState::Unknown;
    row.name.clear();
  }
  return {found->second, row.state == TState::Unknown};
}

void TFollowRows::Settle(std::int32_t row, std::string name, TClock::time_point until) {
  TRow& settled = Row(row);
  settled.state = TState::Settled;
  settled.name = std::move(name);
  settled.until = until;
}

TFollowRows::TRow TFollowRows::Fresh(const std::string& address) {
  TRow row;
  row.address = address;
  return row;
}

std::int32_t TFollowRows::NewRow(const std::string& address) {
  std::int32_t row;
  if (!freeRows_.empty()) {
    row = freeRows_.back();
    freeRows_.pop_back();
    Row(row) = Fresh(address);
  } else {
    row = static_cast<std::int32_t>(rows_.size());
    rows_.push_back(Fresh(address));
  }
  rowOf_.emplace(address, row);
  return row;
}

void TFollowRows::ForgetIdle() {
  if (rowOf_.size() < forgetAt_) return;
  for (auto it = rowOf_.begin(); it != rowOf_.end();) {
    TRow& row = Row(it->second);
    // A row still asked keeps its number: its answer will come by it.
    if (row.waiters == 0 && row.state != TState::Asked) {
      freeRows_.push_back(it->second);
      row = TRow{};
      it = rowOf_.erase(it);
    } else {
      ++it;
    }
  }
  // Rows that could not go (still asked, or waited for) are not scanned
  // again for every new address.
  forgetAt_ = std::max(mostRows_, 2 * rowOf_.size());
}

}  // namespace tvk
