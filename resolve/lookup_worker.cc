#include "resolve/lookup_worker.h"

#include <new>
#include <string>

#include "base/address_limits.h"
#include "resolve/worker_thread.h"

namespace tvk {

void T1IP2dns::Start(std::shared_ptr<TLookupShare> share, std::int32_t row) {
  auto worker = std::make_shared<T1IP2dns>(std::move(share), row);
  StartWorkerThread([worker] { worker->Execute(); });
}

void T1IP2dns::Execute() {
  std::string address;
  try {
    address = AddressToLookUp();
    TResolution result;
    if (!address.empty()) result = ResolveAddress(*share_->resolver, address, share_->confirm);
    Store(std::move(result));
  } catch (const std::bad_alloc&) {
    Fail(address, "Out of memory");
  } catch (const std::exception& failure) {
    Fail(address, failure.what());
  } catch (...) {
    Fail(address, "Unknown failure");
  }
  share_->RunningLookups.fetch_sub(1);
}

// The row's value when it can be an address; a longer one is none: nothing
// to copy or to look up.
std::string T1IP2dns::AddressToLookUp() {
  std::lock_guard lock(share_->tableMutex);
  if (share_->table == nullptr) return {};
  const std::string_view value = share_->table->Key(row_);
  return value.size() <= MaxAddressText ? std::string(value) : std::string();
}

void T1IP2dns::Store(TResolution result) {
  std::lock_guard lock(share_->tableMutex);
  if (share_->table == nullptr) return;
  TRowResult& stored = share_->results[static_cast<std::size_t>(row_)];
  stored.outcome = result.outcome;
  if (result.outcome == TLookupOutcome::Named) stored.name = std::move(result.text);
  if (result.outcome == TLookupOutcome::Rejected) stored.name = std::move(result.refusedName);
}

void T1IP2dns::Fail(const std::string& address, const std::string& message) {
  {
    std::lock_guard lock(share_->tableMutex);
    if (share_->table != nullptr) {
      share_->results[static_cast<std::size_t>(row_)].outcome = TLookupOutcome::NoAnswer;
    }
  }
  Report(address, message);
}

// Outside the table's mutex: a console that blocks (a full pipe nobody
// reads) must not hold up the dispatcher's hand-over. A worker that checked
// just before the phase let go may still print its line as it ends; later
// ones print nothing. A console that cannot be written ends the report
// silently.
void T1IP2dns::Report(const std::string& address, const std::string& message) {
  if (share_->abandoned.load()) return;
  try {
    share_->printLine(address + "  /!\\ " + message);
  } catch (...) {
  }
}

}  // namespace tvk
