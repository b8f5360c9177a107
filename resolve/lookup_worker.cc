#include "resolve/lookup_worker.h"

#include <future>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/run_error.h"
#include "resolve/thread_priority.h"

namespace tvk {

TLookupShare::TLookupShare(TAddressTable& table, std::shared_ptr<TResolverLayer> resolver,
                           TLinePrinter printLine)
    : resolver(std::move(resolver)), printLine(std::move(printLine)), table(&table) {}

void TLookupShare::Abandon() {
  std::lock_guard lock(tableMutex);
  table = nullptr;
}

void T1IP2dns::Start(std::shared_ptr<TLookupShare> share, std::int32_t row) {
  auto worker = std::make_unique<T1IP2dns>(std::move(share), row);
  // The new thread says whether it could lower its priority before it runs
  // the body, so that the creator can report the failure as its own.
  std::promise<std::error_code> prioritySet;
  std::future<std::error_code> priority = prioritySet.get_future();
  std::thread thread;
  try {
    thread = std::thread([worker = std::move(worker), told = std::move(prioritySet)]() mutable {
      const std::error_code error = LowerOwnThreadPriority();
      told.set_value(error);
      if (!error) worker->Execute();
    });
  } catch (const std::system_error& failure) {
    throw TRunError("Thread creation error: " + SystemErrorText(failure.code()));
  }
  thread.detach();
  if (const std::error_code error = priority.get()) {
    throw TRunError("Thread Error: " + SystemErrorText(error) + " (" +
                    std::to_string(error.value()) + ")");
  }
}

void T1IP2dns::Execute() {
  std::string address;
  try {
    {
      std::lock_guard lock(share_->tableMutex);
      if (share_->table != nullptr) address = share_->table->Value(row_);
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

// Under the table's mutex, so that no line appears once the dispatcher has
// let go. A console that cannot be written ends the report silently.
void T1IP2dns::Report(const std::string& address, const std::string& message) {
  try {
    std::lock_guard lock(share_->tableMutex);
    if (share_->table != nullptr) share_->printLine(address + "  /!\\ " + message);
  } catch (...) {
  }
}

}  // namespace tvk
