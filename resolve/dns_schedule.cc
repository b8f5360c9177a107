#include "resolve/dns_schedule.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "resolve/start_limiter.h"

namespace tvk {
namespace {

using TClock = std::chrono::steady_clock;

// How long the loop may sleep when nothing else bounds the wait; the
// client's own time-outs shorten it.
constexpr std::chrono::milliseconds LongestWait{1000};

// The forward queries of one name under --verify, and the reverse
// answer's other names, to be tried in their order while none confirms.
struct TConfirming {
  std::string name;
  std::int64_t ttlSeconds = -1;  // the reverse record's
  int pending = 0;
  std::vector<TIpAddress> forward;
  bool unanswered = false;
  std::vector<std::string> untried;
  std::size_t nextUntried = 0;
};

// A forward query of --verify that waits for its turn under maxQps.
struct TForwardQuery {
  std::string name;
  TIpAddress::TFamily family;
  std::uint32_t tag;
};

struct TProgress {
  std::size_t notStarted;
  std::int32_t running;
  bool operator==(const TProgress&) const = default;
};

bool IsMappedV4(const TIpAddress& address) {
  if (address.family != TIpAddress::TFamily::V6) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

class TDnsDispatch {
 public:
  TDnsDispatch(const TAddressTable& table, const TDnsScheduleOptions& options)
      : table_(table), options_(options), limiter_(options.maxQps) {
    if (!options.makeClient || !options.printLine) {
      throw std::invalid_argument("the DNS schedule needs a client and a line printer");
    }
    result_.results.resize(static_cast<std::size_t>(table.RowCount()));
    SelectRows();
  }

  TDnsLookups Run() {
    if (!rows_.empty()) {
      client_ = options_.makeClient([this](std::uint32_t tag, TDnsReply reply) {
        Replied(static_cast<std::int32_t>(tag), reply);
      });
      Loop();
      result_.heardFromAServer = client_->HeardFromAServer();
      result_.counts.highestRate = limiter_.HighestRate();
      // Queries still in flight are dropped with the client.
      client_.reset();
    }
    return std::move(result_);
  }

 private:
  void SelectRows() {
    const auto take = [&](std::int32_t row) {
      if (ConvertAddress(table_.Key(row))) rows_.push_back(row);
    };
    if (options_.rows) {
      for (const std::int32_t row : *options_.rows) take(row);
    } else {
      for (std::int32_t row = 0; row < table_.RowCount(); ++row) take(row);
    }
  }

  void Loop() {
    std::optional<TClock::time_point> drainEnd;
    for (;;) {
      StartRows();
      const TClock::time_point now = TClock::now();
      if (next_ == rows_.size() && !drainEnd) drainEnd = now + options_.drain;
      if ((next_ == rows_.size() && running_ == 0) || (drainEnd && now >= *drainEnd)) break;
      const TProgress progress = Observe();
      if (progress != shown_ && now >= nextLineAt_) Print(progress, now);
      TClock::time_point wakeAt = drainEnd.value_or(now + LongestWait);
      if (Observe() != shown_) wakeAt = std::min(wakeAt, nextLineAt_);
      if (options_.maxQps > 0 && WaitsForATurn())
        wakeAt = std::min(wakeAt, limiter_.NextStartAt(now));
      wakeAt = std::min(wakeAt, now + LongestWait);
      client_->Wait(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, TClock::duration{})));
    }
    const TProgress last = Observe();
    if (last != shown_) Print(last, TClock::now());
  }

  // The forward queries waiting first: they end lookups already started.
  void StartRows() {
    SendWaitingForward();
    while (running_ < options_.maxRunning && next_ < rows_.size() && waiting_.empty() &&
           TakeATurn()) {
      const std::int32_t row = rows_[next_++];
      const std::optional<TIpAddress> address = ConvertAddress(table_.Key(row));
      Outcome(row) = TLookupOutcome::Unfinished;
      ++running_;
      client_->AskName(*address, static_cast<std::uint32_t>(row));
    }
  }

  // Whether a query may start now under maxQps; if so it is counted.
  bool TakeATurn() {
    const TClock::time_point now = TClock::now();
    if (limiter_.NextStartAt(now) > now) return false;
    limiter_.Started(now);
    ++result_.counts.queriesSent;
    return true;
  }

  // A query waits for its turn: the loop wakes for it.
  bool WaitsForATurn() const {
    return !waiting_.empty() || (running_ < options_.maxRunning && next_ < rows_.size());
  }

  void SendWaitingForward() {
    while (!waiting_.empty() && TakeATurn()) {
      const TForwardQuery query = std::move(waiting_.front());
      waiting_.pop_front();
      client_->AskAddresses(query.name, query.family, query.tag);
    }
  }

  TProgress Observe() const { return {rows_.size() - next_, running_}; }

  void Print(const TProgress& progress, TClock::time_point now) {
    shown_ = progress;
    nextLineAt_ = now + options_.progressInterval;
    ShowProgress(options_.showProgress, options_.printLine,
                 {progress.notStarted, progress.running, rows_.size()});
  }

  TLookupOutcome& Outcome(std::int32_t row) {
    return result_.results[static_cast<std::size_t>(row)].outcome;
  }

  void Replied(std::int32_t row, const TDnsReply& reply) {
    ++(reply.kind == TAnswerKind::NoAnswer ? result_.counts.unanswered : result_.counts.answers);
    const auto confirming = confirming_.find(row);
    if (confirming != confirming_.end()) {
      Confirmed(confirming, reply);
    } else {
      Named(row, reply);
    }
  }

  void Named(std::int32_t row, const TDnsReply& reply) {
    const TLookupOutcome outcome = ReverseOutcome(reply.kind, reply.name);
    const std::int64_t ttl =
        outcome == TLookupOutcome::NoAnswer ? -1 : reply.ttlSeconds.value_or(-1);
    if (outcome != TLookupOutcome::Named) return End(row, outcome, ttl);
    if (!options_.confirm) return End(row, TLookupOutcome::Named, ttl, reply.name);
    AskForward(row, reply.name, ttl);
    confirming_[row].untried = reply.otherNames;
  }

  // The name's records of the client's own family, as the name's own
  // addresses; an IPv4 client written in IPv6 (::ffff:a.b.c.d) is also
  // found among the name's A records.
  void AskForward(std::int32_t row, const std::string& name, std::int64_t ttl) {
    const TIpAddress address = *ConvertAddress(table_.Key(row));
    TConfirming& confirming = confirming_[row];
    confirming.name = name;
    confirming.ttlSeconds = ttl;
    const auto tag = static_cast<std::uint32_t>(row);
    if (address.family == TIpAddress::TFamily::V4 || IsMappedV4(address)) {
      ++confirming.pending;
      waiting_.push_back({name, TIpAddress::TFamily::V4, tag});
    }
    if (address.family == TIpAddress::TFamily::V6) {
      ++confirming.pending;
      waiting_.push_back({name, TIpAddress::TFamily::V6, tag});
    }
    SendWaitingForward();
  }

  void Confirmed(std::unordered_map<std::int32_t, TConfirming>::iterator found,
                 const TDnsReply& reply) {
    const std::int32_t row = found->first;
    TConfirming& confirming = found->second;
    if (reply.kind == TAnswerKind::NoAnswer) confirming.unanswered = true;
    confirming.forward.insert(confirming.forward.end(), reply.addresses.begin(),
                              reply.addresses.end());
    if (--confirming.pending > 0) return;
    const TIpAddress address = *ConvertAddress(table_.Key(row));
    const TLookupOutcome outcome =
        ForwardOutcome(address, confirming.forward, confirming.unanswered);
    // The next name only after a definite no: a name passed over for want
    // of an answer would make the choice depend on the network's luck.
    if (outcome == TLookupOutcome::Rejected && confirming.nextUntried < confirming.untried.size()) {
      const std::string next = confirming.untried[confirming.nextUntried++];
      confirming.forward.clear();
      AskForward(row, next, confirming.ttlSeconds);
      return;
    }
    const TConfirming done = std::move(confirming);
    confirming_.erase(found);
    // A refused name is kept for --refused; only a Named one reaches the log.
    const bool keepsName = outcome == TLookupOutcome::Named || outcome == TLookupOutcome::Rejected;
    End(row, outcome, outcome == TLookupOutcome::NoAnswer ? -1 : done.ttlSeconds,
        keepsName ? done.name : std::string());
  }

  void End(std::int32_t row, TLookupOutcome outcome, std::int64_t ttl, std::string name = {}) {
    result_.results[static_cast<std::size_t>(row)] = {outcome, std::move(name), ttl};
    --running_;
  }

  const TAddressTable& table_;
  const TDnsScheduleOptions& options_;
  std::vector<std::int32_t> rows_;
  std::size_t next_ = 0;
  std::int32_t running_ = 0;
  std::unordered_map<std::int32_t, TConfirming> confirming_;
  TStartLimiter limiter_;
  std::deque<TForwardQuery> waiting_;  // in the order they were asked
  TDnsLookups result_;
  std::unique_ptr<TDnsClient> client_;
  std::optional<TProgress> shown_;
  TClock::time_point nextLineAt_ = TClock::time_point::min();
};

}  // namespace

TDnsLookups DispatchLookupsDns(const TAddressTable& table, const TDnsScheduleOptions& options) {
  return TDnsDispatch(table, options).Run();
}

}  // namespace tvk
