// The follow mode.
//
// Threads: the reader (base/follow_reader) drains the input and time-
// stamps what it read; the lookups (resolve/follow_lookups) answer the
// addresses asked; the signal watch (base/signal_watch) takes the signals.
// Each only hands things over and stirs the main thread's TWakeup. The
// main thread alone touches the rows, the waiting lines, the cache and the
// output, in one loop: take what was read and cut it into lines (each
// asks for its address unless the row knows it or is asked already, or
// the cache knows it), take the answers, write every line at the front
// that may go, act on the signals, save the cache once a minute, flush,
// and sleep until the front line's deadline, the next save, or a stir.
//
// Ending (the input's end, or an interrupt or termination signal): the
// reader stops, what it read is still cut into lines (a last line without
// a break included), every line waits at most its own deadline, which is
// at most --max-delay away, then the output is flushed, the cache saved,
// and the threads stopped: the reader and the DNS lookups joined, the
// pool's threads in a lookup left to end on their own.
#include "app/follow.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/console.h"
#include "base/address_limits.h"
#include "base/append_file.h"
#include "base/follow_reader.h"
#include "base/memory_limits.h"
#include "base/run_error.h"
#include "base/signal_watch.h"
#include "base/wakeup.h"
#include "log/client_field.h"
#include "log/line_splitter.h"
#include "log/log_source.h"
#include "log/pending_lines.h"
#include "resolve/follow_lookups.h"
#include "resolve/follow_rows.h"
#include "resolve/lookup_cache.h"
#include "resolve/resolution.h"

namespace tvk {
namespace {

using TClock = std::chrono::steady_clock;

// The most the waiting lines (and the bytes read and not yet taken) may
// take, whatever memory there is.
constexpr std::size_t MostWaitingBytes = std::size_t{64} << 20;
// About what a known address costs, for the bound on the rows.
constexpr std::size_t RowBytes = 256;
constexpr std::chrono::milliseconds FlushInterval{100};
constexpr std::chrono::seconds CacheSaveInterval{60};
// A periodic save does not wait long for another run's lock: the lines
// wait meanwhile. It is tried again at the next save.
constexpr std::chrono::milliseconds PeriodicLockWait{100};
// An address that got no answer is asked again after this long.
constexpr std::chrono::seconds NoAnswerHold{60};
// Output is handed to the system once this much is buffered.
constexpr std::size_t FlushBytes = std::size_t{64} << 10;

// The addresses asked and not yet answered, sent or waiting to be.
std::size_t MostAsked(int lookups) {
  return std::max<std::size_t>(10'000, 4 * static_cast<std::size_t>(lookups));
}

std::size_t WaitingBudget() { return std::min(MostWaitingBytes, AvailableMemory() / 4); }

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

// The rewritten log, buffered and handed over as lines are ready.
class TFollowOutput {
 public:
  explicit TFollowOutput(const std::optional<std::string>& path) {
    if (path) file_.emplace(*path);
  }

  // The loop flushes whenever nothing else is ready, and wakes at least
  // every FlushInterval; a long batch is handed over every FlushBytes.
  void Append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= FlushBytes) Flush();
  }
  void Flush() {
    if (buffer_.empty()) return;
    if (file_) {
      file_->Write(buffer_);
    } else {
      WriteConsoleBytes(TConsoleStream::Output, buffer_);
      FlushConsole();
    }
    buffer_.clear();
  }
  void Reopen() {
    if (!file_) return;
    Flush();
    file_->Reopen();
  }

 private:
  std::optional<TAppendFile> file_;
  std::string buffer_;
};

struct TFollowCounts {
  std::uint64_t linesIn = 0;
  std::uint64_t linesOut = 0;
  std::uint64_t beforeAnswer = 0;  // their wait ended first
  std::uint64_t forMemory = 0;     // the budget ran out first (or the line was too long)
  TDelayRecord delays;
};

class TFollowRun {
 public:
  TFollowRun(const std::string& inputName, const std::optional<std::string>& outputPath,
             const TRunOptions& options, const TFollowHooks& hooks)
      : inputName_(inputName),
        outputPath_(outputPath),
        options_(options),
        hooks_(hooks),
        budget_(WaitingBudget()),
        maxDelay_(std::chrono::milliseconds(options.maxDelayMs)),
        rows_(std::max<std::size_t>(1024, budget_ / RowBytes)),
        pending_(budget_, maxDelay_),
        splitter_(budget_ / 4),
        rules_{options.cacheDays, options.verify} {
    fieldRule_.field = options.field;
    fieldRule_.forwarded = options.forwarded;
    fieldRule_.isAddress = [](std::string_view text) { return ConvertAddress(text).has_value(); };
  }

  void Run() {
    // Before any other thread starts: they all inherit the held signals.
    const TSignalWatch watch([this](TWatchedSignal signal) { Signalled(signal); });
    OpenCache();
    TFollowOutput output(outputPath_);
    output_ = &output;
    lookups_ = StartFollowLookups(LookupRequest(), [this] { wakeup_.Stir(); });
    reader_.emplace(
        OpenInput(), [this] { wakeup_.Stir(); }, budget_);
    nextSave_ = TClock::now() + CacheSaveInterval;
    Loop();
    output.Flush();
    reader_.reset();
    SaveCache(false);
    if (options_.stats) PrintFigures();
    lookups_.reset();
  }

 private:
  void Signalled(TWatchedSignal signal) {
    switch (signal) {
      case TWatchedSignal::End:
        endAsked_.store(true);
        break;
      case TWatchedSignal::Reopen:
        reopenAsked_.store(true);
        break;
      case TWatchedSignal::Report:
        reportAsked_.store(true);
        break;
    }
    wakeup_.Stir();
  }

  TFollowLookupRequest LookupRequest() const {
    TFollowLookupRequest request;
    request.lookups = options_.lookups;
    request.confirm = options_.verify;
    request.resolver = hooks_.resolver;
    if (options_.schedule == TSchedule::Dns) {
      request.dns = TDnsSettings{options_.dnsServers, std::nullopt, std::nullopt};
      if (options_.timeoutMs != 0)
        request.dns->timeout = std::chrono::milliseconds(options_.timeoutMs);
      if (options_.retries >= 0) request.dns->retries = options_.retries;
      request.makeDnsClient = hooks_.makeDnsClient;
    }
    return request;
  }

  // A name that cannot be opened again (its folder gone meanwhile) is
  // said, and the lines go on into the file open until now: a live log
  // must not end for it.
  void Reopen() {
    try {
      output_->Reopen();
    } catch (const TRunError& failure) {
      Say(failure.what());
    }
  }

  std::unique_ptr<TFollowInput> OpenInput() const {
    if (inputName_ == StandardInputName) return TFollowInput::StandardInput();
    return TFollowInput::File(inputName_, options_.fromStart);
  }

  void Loop() {
    bool reading = true;
    bool stopSent = false;
    for (;;) {
      if (endAsked_.load() && reading && !stopSent) {
        reader_->Stop();
        stopSent = true;
      }
      reading = TakeInput() && reading;
      TakeAnswers();
      const TClock::time_point now = TClock::now();
      Release(now);
      if (reopenAsked_.exchange(false)) Reopen();
      if (reportAsked_.exchange(false)) PrintFigures();
      if (now >= nextSave_) {
        SaveCache(true);
        nextSave_ = now + CacheSaveInterval;
      }
      // Nothing else is ready now: what is ready goes out.
      output_->Flush();
      if (!reading && pending_.Empty()) return;
      TClock::time_point wakeAt = std::min(nextSave_, now + FlushInterval);
      if (const auto deadline = pending_.NextDeadline()) wakeAt = std::min(wakeAt, *deadline);
      wakeup_.WaitUntil(wakeAt);
    }
  }

  // Cuts what was read into lines; false once the input has ended, failed
  // or been stopped (the reader tells Ended once it has read what was there).
  bool TakeInput() {
    bool open = true;
    for (TFollowEvent& event : reader_->Take()) {
      switch (event.kind) {
        case TFollowEvent::TKind::Bytes:
          readAt_ = event.readAt;
          splitter_.Feed(event.bytes, sink_);
          break;
        case TFollowEvent::TKind::Rotated:
          splitter_.End(sink_);
          Say("Following \"" + FullPath(inputName_) +
              "\": it was rotated; reading the new file from its start");
          break;
        case TFollowEvent::TKind::CutShort:
          splitter_.End(sink_);
          Say("Following \"" + FullPath(inputName_) +
              "\": it was cut short; reading it again from its start");
          break;
        case TFollowEvent::TKind::Ended:
          open = false;
          break;
        case TFollowEvent::TKind::Failed:
          failure_ = event.message;
          open = false;
          break;
      }
    }
    if (!open) splitter_.End(sink_);
    if (!open && !failure_.empty()) throw TRunError(failure_);
    return open;
  }

  void Line(std::string&& text) {
    ++counts_.linesIn;
    TWaitingLine line;
    line.text = std::move(text);
    line.readAt = readAt_;
    const std::optional<TFieldSpan> span = FindClientField(line.text, fieldRule_);
    if (span && span->size <= MaxAddressText) {
      const std::string_view field = std::string_view(line.text).substr(span->at, span->size);
      if (const std::optional<TIpAddress> address = ConvertAddress(field)) {
        line.row = RowFor(*address);
        line.field = *span;
        rows_.AddWaiter(line.row);
      }
    }
    pending_.Add(std::move(line));
    // Over the budget the oldest go now, before more pile up.
    if (pending_.Bytes() > budget_) Release(TClock::now());
  }

  // A line too long to hold goes out as it comes, after every line before
  // it, unresolved.
  void Piece(std::string_view piece, bool ends) {
    if (!inPieces_) {
      inPieces_ = true;
      ++counts_.linesIn;
      pending_.TakeAll(Settled(), Released());
    }
    output_->Append(piece);
    if (!ends) return;
    if (options_.keepAddress) output_->Append(" -");
    output_->Append(LineBreak());
    inPieces_ = false;
    ++counts_.linesOut;
    ++counts_.forMemory;
  }

  std::int32_t RowFor(const TIpAddress& address) {
    const TClock::time_point now = TClock::now();
    const std::string key = AddressText(address);
    const TFollowRows::TFound found = rows_.Find(key, now);
    if (!found.unknown) return found.row;
    if (cache_) {
      if (const TLookupCache::TEntry* entry =
              cache_->Fresh(key, TResolutionPhase::SystemSeconds(), rules_)) {
        rows_.Settle(found.row, entry->name, now + CachedHold(*entry));
        return found.row;
      }
    }
    // A DNS that answers nothing must not let the asked addresses pile up
    // without end: past the backlog a line waits its time unasked, and a
    // later line of its address asks again.
    if (lookups_->InFlight() >= MostAsked(options_.lookups)) return found.row;
    rows_.MarkAsked(found.row);
    lookups_->Add(found.row, address);
    return found.row;
  }

  // How long a row answered by the cache holds before the cache is asked
  // again: its entry's expiry, at most an hour.
  static TClock::duration CachedHold(const TLookupCache::TEntry& entry) {
    constexpr std::int64_t AnHour = 3600;
    std::int64_t seconds = AnHour;
    if (entry.expires) {
      seconds =
          std::clamp<std::int64_t>(*entry.expires - TResolutionPhase::SystemSeconds(), 1, AnHour);
    }
    return std::chrono::seconds(seconds);
  }

  void TakeAnswers() {
    const std::int64_t wallNow = TResolutionPhase::SystemSeconds();
    const TClock::time_point now = TClock::now();
    for (TFollowAnswer& answer : lookups_->TakeAnswers()) {
      std::int64_t holds = NoAnswerHold.count();
      if (answer.outcome == TLookupOutcome::Named) {
        holds = ExpiryOf(wallNow, answer.ttlSeconds, options_.cacheDays) - wallNow;
      } else if (answer.outcome == TLookupOutcome::NoName ||
                 answer.outcome == TLookupOutcome::Rejected) {
        holds = NegativeExpiryOf(wallNow, answer.ttlSeconds, options_.cacheDays) - wallNow;
      }
      if (answer.ttlSeconds < 0 && answer.outcome == TLookupOutcome::Named) {
        holds = std::int64_t{options_.cacheDays} * 24 * 3600;
      }
      Learn(answer, wallNow);
      rows_.Settle(answer.row, std::move(answer.name), now + std::chrono::seconds(holds));
    }
  }

  void Learn(const TFollowAnswer& answer, std::int64_t wallNow) {
    if (!cache_) return;
    const std::string& address = rows_.Address(answer.row);
    std::optional<std::int64_t> expires;
    const bool named = answer.outcome == TLookupOutcome::Named;
    if (answer.ttlSeconds >= 0) {
      expires = named ? ExpiryOf(wallNow, answer.ttlSeconds, options_.cacheDays)
                      : NegativeExpiryOf(wallNow, answer.ttlSeconds, options_.cacheDays);
    }
    if (named) {
      cache_->Learn(address, {wallNow, answer.name, options_.verify, expires});
    } else if (answer.outcome == TLookupOutcome::NoName ||
               answer.outcome == TLookupOutcome::Rejected) {
      cache_->Learn(address, {wallNow, "", false, expires});
    }
  }

  TPendingLines::TSettled Settled() {
    return [this](std::int32_t row) { return rows_.Settled(row); };
  }

  TPendingLines::TRelease Released() {
    return [this](TWaitingLine&& line, TLineRelease why) { Write(std::move(line), why); };
  }

  void Release(TClock::time_point now) { pending_.TakeReady(now, Settled(), Released()); }

  void Write(TWaitingLine&& line, TLineRelease why) {
    const TClock::time_point now = TClock::now();
    std::string& text = line.text;
    if (line.row >= 0) {
      rows_.RemoveWaiter(line.row);
      if (why == TLineRelease::Settled && !rows_.Name(line.row).empty() && !options_.keepAddress) {
        text.replace(line.field.at, line.field.size, rows_.Name(line.row));
      }
    }
    if (options_.keepAddress && !text.empty()) {
      const std::string_view name =
          line.row >= 0 && why == TLineRelease::Settled ? rows_.Name(line.row) : std::string_view();
      text.append(" ").append(name.empty() ? std::string_view("-") : name);
    }
    text.append(LineBreak());
    output_->Append(text);
    ++counts_.linesOut;
    if (why == TLineRelease::TimedOut) ++counts_.beforeAnswer;
    if (why == TLineRelease::Memory) ++counts_.forMemory;
    counts_.delays.Add(now - line.readAt);
  }

  void OpenCache() {
    if (options_.cachePath.empty()) return;
    cache_ = TLookupCache::Load(options_.cachePath);
    TLookupCache::PrepareToSave(options_.cachePath);
  }

  void SaveCache(bool periodic) {
    if (!cache_) return;
    TCacheSaveHooks hooks;
    if (periodic) hooks.lockWait = PeriodicLockWait;
    hooks.onWait = [this, periodic] {
      if (!periodic) {
        Say("Waiting for another run to release the cache \"" + options_.cachePath + "\"");
      }
    };
    try {
      cache_->Save(options_.cachePath, TResolutionPhase::SystemSeconds(), rules_, hooks);
    } catch (const TRunError& failure) {
      // A periodic save that failed is tried again; the last one fails the run.
      if (!periodic) throw;
      Say(failure.what());
    }
  }

  void PrintFigures() {
    const auto count = [](std::string label, std::uint64_t value) {
      return label.append(": ").append(std::to_string(value));
    };
    Say(count("lines in", counts_.linesIn));
    Say(count("lines out", counts_.linesOut));
    Say(count("lines out before their answer", counts_.beforeAnswer));
    Say(count("lines out unresolved for want of memory", counts_.forMemory));
    Say(count("lines waiting", pending_.Count()));
    Say(count("lookups in flight", lookups_ ? lookups_->InFlight() : 0));
    Say("added delay p50 seconds: " + SecondsText(counts_.delays.Percentile(0.5)));
    Say("added delay p99 seconds: " + SecondsText(counts_.delays.Percentile(0.99)));
    Say("added delay max seconds: " + SecondsText(counts_.delays.Max()));
  }

  void Say(const std::string& text) const { hooks_.printLine(text); }
  // As a whole-log run ends its lines: CR LF, or LF alone with --lf.
  std::string_view LineBreak() const { return options_.lf ? "\n" : "\r\n"; }

  const std::string inputName_;
  const std::optional<std::string> outputPath_;
  const TRunOptions& options_;
  const TFollowHooks& hooks_;
  const std::size_t budget_;
  const TClock::duration maxDelay_;
  TFieldRule fieldRule_;
  TFollowRows rows_;
  TPendingLines pending_;
  TLineSplitter splitter_;
  const TLineSplitter::TSink sink_{
      [this](std::string&& line) { Line(std::move(line)); },
      [this](std::string_view piece, bool ends) { Piece(piece, ends); }};
  TCacheRules rules_;
  std::optional<TLookupCache> cache_;
  TFollowCounts counts_;
  TClock::time_point readAt_;
  TClock::time_point nextSave_;
  bool inPieces_ = false;
  std::string failure_;

  // Declared before the threads' owners, so that it outlives them.
  TWakeup wakeup_;
  std::atomic<bool> endAsked_{false};
  std::atomic<bool> reopenAsked_{false};
  std::atomic<bool> reportAsked_{false};
  TFollowOutput* output_ = nullptr;
  std::unique_ptr<TFollowLookups> lookups_;
  std::optional<TFollowReader> reader_;
};

}  // namespace

void RunFollow(const std::string& inputName, const std::optional<std::string>& outputPath,
               const TRunOptions& options, const TFollowHooks& hooks) {
  TFollowRun(inputName, outputPath, options, hooks).Run();
}

}  // namespace tvk
