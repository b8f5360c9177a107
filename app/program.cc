#include "app/program.h"

#include <chrono>
#include <optional>

#include "app/console.h"
#include "app/driver.h"
#include "app/process.h"
#include "base/run_error.h"
#include "log/output_file.h"
#include "resolve/dispatcher.h"
#include "resolve/lookup_cache.h"
#include "resolve/lookup_pool.h"

namespace tvk {
namespace {

// A progress line that cannot be written does not stop the run: the log is
// the product. The console remembers the failure, and the run reports it
// once at its end with status 1.
void PrintMessageLine(std::string_view line) {
  try {
    WriteConsoleLine(line);
  } catch (const TRunError&) {
  }
}

std::int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The schedule the options ask for, on the system resolver, with progress
// and failure lines on the message stream, for the rows given.
void SetLookups(TLookupOptions& options, const TRunOptions& run, std::vector<std::int32_t> rows) {
  options.maxRunning = run.lookups;
  options.rows = std::move(rows);
  options.confirm = run.verify;
}

std::vector<TLookupOutcome> Dispatch(TAddressTable& table, const TRunOptions& run,
                                     std::vector<std::int32_t> rows) {
  if (run.fast) {
    TPoolOptions options(SystemResolver(), PrintMessageLine);
    SetLookups(options, run, std::move(rows));
    options.drain = std::chrono::seconds(run.drainSeconds);
    return DispatchLookupsFast(table, options);
  }
  TDispatchOptions options(SystemResolver(), PrintMessageLine);
  SetLookups(options, run, std::move(rows));
  options.drainPolls = run.drainSeconds * 1000 / PollPauseMs;
  return DispatchLookups(table, options);
}

void Count(TLookupOutcome outcome, TRunStats& stats) {
  switch (outcome) {
    case TLookupOutcome::NotLookedUp: return;
    case TLookupOutcome::Named:
      ++stats.named;
      ++stats.namesInOutput;
      break;
    case TLookupOutcome::NoName: ++stats.withoutName; break;
    case TLookupOutcome::NoAnswer: ++stats.withoutAnswer; break;
    case TLookupOutcome::Rejected: ++stats.rejected; break;
    case TLookupOutcome::Unfinished: ++stats.stillRunning; break;
  }
  ++stats.lookedUp;
}

std::size_t CountAddresses(const TAddressTable& table, const std::vector<std::int32_t>& rows) {
  std::size_t addresses = 0;
  for (const std::int32_t row : rows) addresses += ConvertAddress(table.Key(row)).has_value();
  return addresses;
}

// Someone watching a terminal is told how long the fixed schedule's pauses
// will take; a redirected stream keeps its bytes as they are.
void AnnouncePacing(std::size_t addresses, int lookups) {
  if (!MessageStreamIsTerminal()) return;
  if (const std::optional<std::string> notice = PacingNotice(addresses, lookups)) {
    PrintMessageLine(*notice);
  }
}

// One run's lookups: the cache first, where there is one, then the system
// resolver for the rest; the cache is saved once the log is written.
class TLookups {
 public:
  void Resolve(TAddressTable& table, const TRunOptions& run, TRunStats& stats) {
    if (!run.cachePath.empty()) OpenCache(run);
    std::vector<std::int32_t> toLookUp;
    std::vector<std::string> addressOf(static_cast<std::size_t>(table.RowCount()));
    for (std::int32_t row = 0; row < table.RowCount(); ++row) {
      const std::optional<TIpAddress> address = ConvertAddress(table.Key(row));
      if (address) {
        ++stats.addresses;
        addressOf[static_cast<std::size_t>(row)] = AddressText(*address);
        if (const TLookupCache::TEntry* entry = TakeFromCache(table, row, addressOf[static_cast<std::size_t>(row)])) {
          ++stats.fromCache;
          if (!entry->name.empty()) ++stats.namesInOutput;
          continue;
        }
      }
      toLookUp.push_back(row);
    }
    if (!run.fast) AnnouncePacing(CountAddresses(table, toLookUp), run.lookups);
    const std::vector<TLookupOutcome> outcomes = Dispatch(table, run, toLookUp);
    for (const std::int32_t row : toLookUp) {
      const TLookupOutcome outcome = outcomes[static_cast<std::size_t>(row)];
      Count(outcome, stats);
      Learn(table, row, addressOf[static_cast<std::size_t>(row)], outcome, run.verify);
    }
  }

  void AfterWrite() {
    if (cache_) cache_->Save(cachePath_, now_, rules_);
  }

 private:
  // A cache that cannot be read, or whose file cannot be written, fails the
  // run now, before any lookup.
  void OpenCache(const TRunOptions& run) {
    cachePath_ = run.cachePath;
    rules_ = {run.cacheDays, run.verify};
    cache_ = TLookupCache::Load(cachePath_);
    CheckOutputPath(cachePath_);
  }

  // The fresh entry that answers the row, now in the table; null for none.
  const TLookupCache::TEntry* TakeFromCache(TAddressTable& table, std::int32_t row,
                                            const std::string& address) {
    if (!cache_) return nullptr;
    const TLookupCache::TEntry* entry = cache_->Fresh(address, now_, rules_);
    if (entry == nullptr) return nullptr;
    if (!entry->name.empty()) table.SetValue(row, entry->name);
    return entry;
  }

  // Only definite results are kept: a name, or the verdict that there is
  // none (a name --verify rejected included); no answer is asked again.
  void Learn(const TAddressTable& table, std::int32_t row, const std::string& address,
             TLookupOutcome outcome, bool verified) {
    if (!cache_ || address.empty()) return;
    if (outcome == TLookupOutcome::Named) {
      cache_->Learn(address, {now_, std::string(table.Value(row)), verified});
    } else if (outcome == TLookupOutcome::NoName || outcome == TLookupOutcome::Rejected) {
      cache_->Learn(address, {now_, "", false});
    }
  }

  std::optional<TLookupCache> cache_;
  std::string cachePath_;
  TCacheRules rules_;
  const std::int64_t now_ = SecondsNow();
};

}  // namespace

int ProgramMain(int argc, char** argv) {
  if (!PrepareProcess()) return ExitFailure;
  TLookups lookups;
  const TRunHooks hooks{
      [&lookups](TAddressTable& table, const TRunOptions& run, TRunStats& stats) {
        lookups.Resolve(table, run, stats);
      },
      [&lookups] { lookups.AfterWrite(); },
  };
  return RunProgram(ProgramArguments(argc, argv), hooks);
}

}  // namespace tvk
