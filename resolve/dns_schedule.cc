#include "resolve/dns_schedule.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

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

// The rows added and not yet asked, each with its parsed address.
struct TQueuedRow {
  std::int32_t row;
  TIpAddress address;
};

// The options a schedule keeps for its life, without the batch run's rows.
TDnsScheduleOptions WithoutRows(const TDnsScheduleOptions& options) {
  return {options.makeClient, options.printLine, options.showProgress, options.maxRunning,
          options.drain,      std::nullopt,      options.confirm,      options.progressInterval,
          options.maxQps};
}

class TDnsSchedule final : public TDnsLookupSchedule {
 public:
  explicit TDnsSchedule(const TDnsScheduleOptions& options)
      : options_(WithoutRows(options)), limiter_(options.maxQps) {
    if (!options.makeClient || !options.printLine) {
      throw std::invalid_argument("the DNS schedule needs a client and a line printer");
    }
  }

  // Queries still in flight are dropped with the client.
  ~TDnsSchedule() override = default;

  void Add(std::int32_t row, const TIpAddress& address) override {
    // No client before the first row: a run with nothing to ask opens no
    // socket and reads no resolv.conf.
    if (!client_) {
      client_ = options_.makeClient([this](std::uint32_t tag, TDnsReply reply) {
        Replied(static_cast<std::int32_t>(tag), reply);
      });
    }
    queued_.push_back({row, address});
    ++added_;
  }

  bool WaitUntil(TClock::time_point until) override { return Loop(until, std::nullopt); }

  std::vector<TEndedRow> TakeEnded() override { return std::exchange(ended_, {}); }

  std::size_t Unended() const override {
    return queued_.size() - next_ + static_cast<std::size_t>(running_);
  }

  void Finish() override {
    if (!client_) return;
    Loop(TClock::time_point::max(), options_.drain);
    const TProgress last = Observe();
    if (last != shown_) Print(last, TClock::now());
    heardFromAServer_ = client_->HeardFromAServer();
    counts_.highestRate = limiter_.HighestRate();
    // What is still asked ends here, unanswered in time.
    for (const auto& [row, address] : inFlight_) {
      ended_.push_back({row, {TLookupOutcome::Unfinished, {}, -1}});
    }
    inFlight_.clear();
    confirming_.clear();
    waiting_.clear();
    running_ = 0;
    client_.reset();
  }

  bool HeardFromAServer() const override {
    return client_ ? client_->HeardFromAServer() : heardFromAServer_;
  }

  TDnsCounts Counts() const override {
    TDnsCounts counts = counts_;
    if (client_) counts.highestRate = limiter_.HighestRate();
    return counts;
  }

 private:
  // Runs until every row added has ended or until comes; with a drain,
  // also until the drain after the last start is over.
  bool Loop(TClock::time_point until, std::optional<std::chrono::milliseconds> drain) {
    if (!client_) return true;
    std::optional<TClock::time_point> drainEnd;
    for (;;) {
      StartRows();
      const TClock::time_point now = TClock::now();
      if (drain && next_ == queued_.size() && !drainEnd) drainEnd = now + *drain;
      if (next_ == queued_.size() && running_ == 0) return true;
      if (now >= until || (drainEnd && now >= *drainEnd)) return false;
      const TProgress progress = Observe();
      if (progress != shown_ && now >= nextLineAt_) Print(progress, now);
      TClock::time_point wakeAt = std::min(until, drainEnd.value_or(now + LongestWait));
      if (Observe() != shown_) wakeAt = std::min(wakeAt, nextLineAt_);
      if (options_.maxQps > 0 && WaitsForATurn())
        wakeAt = std::min(wakeAt, limiter_.NextStartAt(now));
      wakeAt = std::min(wakeAt, now + LongestWait);
      client_->Wait(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, TClock::duration{})));
    }
  }

  // The forward queries waiting first: they end lookups already started.
  void StartRows() {
    SendWaitingForward();
    while (running_ < options_.maxRunning && next_ < queued_.size() && waiting_.empty() &&
           TakeATurn()) {
      const TQueuedRow& queued = queued_[next_++];
      inFlight_.emplace(queued.row, queued.address);
      ++running_;
      client_->AskName(queued.address, static_cast<std::uint32_t>(queued.row));
    }
    // The rows asked are the inFlight_ ones now; the queue keeps only its
    // count of them, so a long follow does not keep every row it asked.
    if (next_ == queued_.size()) {
      queued_.clear();
      next_ = 0;
    }
  }

  // Whether a query may start now under maxQps; if so it is counted.
  bool TakeATurn() {
    const TClock::time_point now = TClock::now();
    if (limiter_.NextStartAt(now) > now) return false;
    limiter_.Started(now);
    ++counts_.queriesSent;
    return true;
  }

  // A query waits for its turn: the loop wakes for it.
  bool WaitsForATurn() const {
    return !waiting_.empty() || (running_ < options_.maxRunning && next_ < queued_.size());
  }

  void SendWaitingForward() {
    while (!waiting_.empty() && TakeATurn()) {
      const TForwardQuery query = std::move(waiting_.front());
      waiting_.pop_front();
      client_->AskAddresses(query.name, query.family, query.tag);
    }
  }

  TProgress Observe() const { return {queued_.size() - next_, running_}; }

  void Print(const TProgress& progress, TClock::time_point now) {
    shown_ = progress;
    nextLineAt_ = now + options_.progressInterval;
    ShowProgress(options_.showProgress, options_.printLine,
                 {progress.notStarted, progress.running, added_});
  }

  void Replied(std::int32_t row, const TDnsReply& reply) {
    ++(reply.kind == TAnswerKind::NoAnswer ? counts_.unanswered : counts_.answers);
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
    const TIpAddress& address = inFlight_.at(row);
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
    const TIpAddress& address = inFlight_.at(row);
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
    ended_.push_back({row, {outcome, std::move(name), ttl}});
    inFlight_.erase(row);
    --running_;
  }

  const TDnsScheduleOptions options_;
  std::vector<TQueuedRow> queued_;
  std::size_t next_ = 0;
  std::size_t added_ = 0;
  std::int32_t running_ = 0;
  std::unordered_map<std::int32_t, TIpAddress> inFlight_;
  std::unordered_map<std::int32_t, TConfirming> confirming_;
  TStartLimiter limiter_;
  std::deque<TForwardQuery> waiting_;  // in the order they were asked
  std::vector<TEndedRow> ended_;
  TDnsCounts counts_;
  std::unique_ptr<TDnsClient> client_;
  bool heardFromAServer_ = false;
  std::optional<TProgress> shown_;
  TClock::time_point nextLineAt_ = TClock::time_point::min();
};

}  // namespace

std::unique_ptr<TDnsLookupSchedule> StartDnsSchedule(const TDnsScheduleOptions& options) {
  return std::make_unique<TDnsSchedule>(options);
}

TDnsLookups DispatchLookupsDns(const TAddressTable& table, const TDnsScheduleOptions& options) {
  TDnsLookups lookups;
  lookups.results.resize(static_cast<std::size_t>(table.RowCount()));
  TDnsSchedule schedule(options);
  const auto add = [&](std::int32_t row) {
    if (const std::optional<TIpAddress> address = ConvertAddress(table.Key(row))) {
      schedule.Add(row, *address);
    }
  };
  if (options.rows) {
    for (const std::int32_t row : *options.rows) add(row);
  } else {
    for (std::int32_t row = 0; row < table.RowCount(); ++row) add(row);
  }
  schedule.Finish();
  for (TEndedRow& ended : schedule.TakeEnded()) {
    lookups.results[static_cast<std::size_t>(ended.row)] = std::move(ended.result);
  }
  lookups.heardFromAServer = schedule.HeardFromAServer();
  lookups.counts = schedule.Counts();
  return lookups;
}

}  // namespace tvk
