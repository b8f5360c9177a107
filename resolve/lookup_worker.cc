#include "resolve/lookup_worker.h"

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "app/run_error.h"

namespace tvk {
namespace {

// Lowers the calling thread's scheduling priority one step; on Linux the
// nice value belongs to each thread. Returns 0 or the errno value.
int LowerOwnPriority() {
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return errno;
  return setpriority(PRIO_PROCESS, 0, current + 1) == 0 ? 0 : errno;
}

// The new thread says whether it could lower its priority before it runs the
// body, so that the creator can report the failure as its own.
class TStartReport {
 public:
  void Tell(int errnum) {
    {
      std::lock_guard lock(mutex_);
      errnum_ = errnum;
      told_ = true;
    }
    changed_.notify_all();
  }

  int Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return told_; });
    return errnum_;
  }

 private:
  std::mutex mutex_;  // guards errnum_ and told_
  std::condition_variable changed_;
  int errnum_ = 0;
  bool told_ = false;
};

}  // namespace

TLookupShare::TLookupShare(TAddressTable& table, std::shared_ptr<TResolverLayer> resolver,
                           std::function<void(std::string_view)> printLine)
    : resolver(std::move(resolver)), printLine(std::move(printLine)), table(&table) {}

void TLookupShare::Abandon() {
  std::lock_guard lock(tableMutex);
  table = nullptr;
}

void T1IP2dns::Start(std::shared_ptr<TLookupShare> share, std::int32_t row) {
  auto worker = std::make_unique<T1IP2dns>(std::move(share), row);
  auto report = std::make_shared<TStartReport>();
  std::thread thread;
  try {
    thread = std::thread([worker = std::move(worker), report]() {
      const int errnum = LowerOwnPriority();
      report->Tell(errnum);
      if (errnum == 0) worker->Execute();
    });
  } catch (const std::system_error& failure) {
    throw TRunError("Thread creation error: " + SystemErrorText(failure.code().value()));
  }
  thread.detach();
  if (const int errnum = report->Wait(); errnum != 0) {
    throw TRunError("Thread Error: " + SystemErrorText(errnum) + " (" + std::to_string(errnum) +
                    ")");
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
