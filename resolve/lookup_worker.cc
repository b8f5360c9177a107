#include "resolve/lookup_worker.h"

#include <new>
#include <string>

#include "resolve/worker_thread.h"

namespace tvk {

TLookupShare::TLookupShare(TAddressTable& table, std::shared_ptr<TResolverLayer> resolver,
                           TLinePrinter printLine)
    : resolver(std::move(resolver)), printLine(std::move(printLine)), table(&table) {}

void TLookupShare::Abandon() {
  std::lock_guard lock(tableMutex);
  table = nullptr;
  abandoned = true;
}

void T1IP2dns::Start(std::shared_ptr<TLookupShare> share, std::int32_t row) {
  auto worker = std::make_shared<T1IP2dns>(std::move(share), row);
  StartWorkerThread([worker] { worker->Execute(); });
}

void T1IP2dns::Execute() {
  std::string address;
  try {
    {
      std::lock_guard lock(share_->tableMutex);
      // A longer field is no address: nothing to copy or to look up.
      if (share_->table != nullptr && share_->table->Value(row_).size() <= MaxAddressText) {
        address = share_->table->Value(row_);
      }
    }
    if (!address.empty()) {
      std::string result = ResolveAddress(*share_->resolver, address);
      if (result.size() >= 2) {
        std::lock_guard lock(share_->tableMutex);
        if (share_->table != nullptr) share_->table->SetValue(row_, std::move(result));
      }
    }
  } catch (const std::bad_alloc&) {
    Report(address, "Out of memory");
  } catch (const std::exception& failure) {
    Report(address, failure.what());
  } catch (...) {
    Report(address, "Unknown failure");
  }
  share_->RunningLookups.fetch_sub(1);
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
