// The lookups of a live log.
//
// Both kinds share one TAskBox with the main thread: the addresses asked
// and not yet taken, the answers not yet taken, and a stop flag, all under
// its mutex. Add puts an address in and stirs the lookup side; an answer
// is put in, and the main thread woken, under the same mutex, only while
// the stop flag is down, so no thread wakes a caller that has gone.
//
// The pool (--fast) starts lowered detached threads as addresses wait and
// none is idle, up to the lookups allowed; each takes the oldest address,
// resolves it as a whole-log run does, and waits for the next. When the
// lookups are destroyed the stop flag goes up: idle threads end at once,
// one in a lookup ends when it returns, and the process does not wait for
// it (it holds the box and the resolver by shared pointers).
//
// The DNS kind has one thread that owns the client: it sends what was
// asked, up to the lookups allowed in flight, waits a few milliseconds at
// a time on the client's sockets while queries are in flight (and on the
// box while none is), and hands every answer over. Destruction stops and
// joins it; the client and its queries end with it.
#include "resolve/follow_lookups.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/run_error.h"
#include "resolve/cares_client.h"
#include "resolve/worker_thread.h"

namespace tvk {
namespace {

// How long the DNS thread waits on its sockets before it looks for new
// addresses; what a new address may wait before its query is sent.
constexpr std::chrono::milliseconds DnsPollWait{2};

struct TAsk {
  std::int32_t row;
  TIpAddress address;
};

struct TAskBox {
  explicit TAskBox(std::function<void()> wake) : wake(std::move(wake)) {}

  // Under mutex: hands the answer over and wakes the caller, unless stopped.
  void Answer(TFollowAnswer answer) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    answers.push_back(std::move(answer));
    --inFlight;
    wake();
  }
  void Fail(const std::string& message) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    failure = message;
    wake();
  }

  const std::function<void()> wake;
  std::mutex mutex;  // guards asks, answers, failure, stopped, idle
  std::condition_variable asked;
  std::deque<TAsk> asks;
  std::vector<TFollowAnswer> answers;
  std::string failure;
  bool stopped = false;
  int idle = 0;  // pool threads waiting for an address
  std::atomic<std::size_t> inFlight{0};
};

class TBoxedLookups : public TFollowLookups {
 public:
  explicit TBoxedLookups(std::function<void()> wake)
      : box_(std::make_shared<TAskBox>(std::move(wake))) {}

  void Add(std::int32_t row, const TIpAddress& address) override {
    {
      std::lock_guard lock(box_->mutex);
      box_->asks.push_back({row, address});
      ++box_->inFlight;
      Asked();
    }
    box_->asked.notify_one();
  }

  std::vector<TFollowAnswer> TakeAnswers() override {
    std::vector<TFollowAnswer> answers;
    std::lock_guard lock(box_->mutex);
    if (!box_->failure.empty()) throw TRunError(box_->failure);
    answers.swap(box_->answers);
    return answers;
  }

  std::size_t InFlight() const override { return box_->inFlight.load(); }

 protected:
  // An address was put in; under the box's mutex.
  virtual void Asked() {}

  void Stop() {
    {
      std::lock_guard lock(box_->mutex);
      box_->stopped = true;
    }
    box_->asked.notify_all();
  }

  const std::shared_ptr<TAskBox> box_;
};

// ---- The pool over the system resolver.

void RunPoolThread(const std::shared_ptr<TAskBox>& box,
                   const std::shared_ptr<TResolverLayer>& resolver, bool confirm) {
  for (;;) {
    TAsk ask;
    {
      std::unique_lock lock(box->mutex);
      ++box->idle;
      box->asked.wait(lock, [&] { return box->stopped || !box->asks.empty(); });
      --box->idle;
      if (box->stopped) return;
      ask = box->asks.front();
      box->asks.pop_front();
    }
    TFollowAnswer answer;
    answer.row = ask.row;
    try {
      const TResolution resolution = ResolveAddress(*resolver, AddressText(ask.address), confirm);
      answer.outcome = resolution.outcome == TLookupOutcome::NotLookedUp ? TLookupOutcome::NoAnswer
                                                                         : resolution.outcome;
      if (answer.outcome == TLookupOutcome::Named) answer.name = resolution.text;
    } catch (const std::exception&) {
      answer.outcome = TLookupOutcome::NoAnswer;
    }
    box->Answer(std::move(answer));
  }
}

class TPoolLookups : public TBoxedLookups {
 public:
  TPoolLookups(const TFollowLookupRequest& request, std::function<void()> wake)
      : TBoxedLookups(std::move(wake)), request_(request) {
    if (!request_.resolver) throw TRunError("the follow lookups need a resolver");
  }
  ~TPoolLookups() override { Stop(); }

 protected:
  void Asked() override {
    if (box_->idle > static_cast<int>(box_->asks.size()) - 1 || started_ >= request_.lookups) {
      return;
    }
    try {
      StartWorkerThread([box = box_, resolver = request_.resolver, confirm = request_.confirm] {
        RunPoolThread(box, resolver, confirm);
      });
      ++started_;
    } catch (const TRunError& failure) {
      // Fewer threads only mean fewer lookups at once; with none, nothing
      // would ever be answered.
      if (started_ == 0) box_->failure = failure.what();
    }
  }

 private:
  const TFollowLookupRequest request_;
  std::int32_t started_ = 0;
};

// ---- The DNS client on a thread of its own.

bool IsMappedV4(const TIpAddress& address) {
  if (address.family != TIpAddress::TFamily::V6) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

// The queries of one thread's client: a reverse query per address, and
// under --verify the forward queries of the name it gave.
class TDnsAsker {
 public:
  TDnsAsker(const TFollowLookupRequest& request, TAskBox& box) : request_(request), box_(box) {}

  void Run() {
    try {
      client_ = MakeClient();
      Loop();
    } catch (const TRunError& failure) {
      box_.Fail(failure.what());
    }
    client_.reset();
  }

 private:
  struct TQuery {
    TIpAddress address;
    std::string name;              // the reverse answer, while its forward ones run
    std::int64_t ttlSeconds = -1;  // the reverse record's
    int pending = 0;
    bool matched = false;
    bool unanswered = false;
  };

  std::unique_ptr<TDnsClient> MakeClient() {
    auto handler = [this](std::uint32_t tag, TDnsReply reply) {
      Replied(static_cast<std::int32_t>(tag), reply);
    };
    if (request_.makeDnsClient) return request_.makeDnsClient(handler);
    return MakeCaresClient(*request_.dns, handler);
  }

  void Loop() {
    std::vector<TAsk> taken;
    for (;;) {
      {
        std::unique_lock lock(box_.mutex);
        if (queries_.empty()) {
          box_.asked.wait(lock, [&] { return box_.stopped || !box_.asks.empty(); });
        }
        if (box_.stopped) return;
        const auto room = static_cast<std::size_t>(request_.lookups) - queries_.size();
        while (!box_.asks.empty() && taken.size() < room) {
          taken.push_back(box_.asks.front());
          box_.asks.pop_front();
        }
      }
      // Outside the mutex: a query may end within its own asking, and its
      // answer takes the mutex.
      for (const TAsk& ask : taken) Send(ask);
      taken.clear();
      client_->Wait(DnsPollWait);
    }
  }

  void Send(const TAsk& ask) {
    TQuery query;
    query.address = ask.address;
    queries_[ask.row] = query;
    client_->AskName(ask.address, static_cast<std::uint32_t>(ask.row));
  }

  void Replied(std::int32_t row, const TDnsReply& reply) {
    const auto found = queries_.find(row);
    if (found == queries_.end()) return;
    if (found->second.pending > 0) return Confirmed(found, reply);
    const std::int64_t ttl = reply.ttlSeconds.value_or(-1);
    if (reply.kind == TAnswerKind::NoAnswer) return End(found, TLookupOutcome::NoAnswer, -1);
    if (reply.kind == TAnswerKind::NotFound || !IsSafeHostName(reply.name)) {
      return End(found, TLookupOutcome::NoName, ttl);
    }
    found->second.name = reply.name;
    found->second.ttlSeconds = ttl;
    if (!request_.confirm) return End(found, TLookupOutcome::Named, ttl);
    AskForward(row, found->second);
  }

  // The name's records of the client's own family; an IPv4 client written
  // in IPv6 (::ffff:a.b.c.d) is also found among the name's A records.
  void AskForward(std::int32_t row, TQuery& query) {
    const auto tag = static_cast<std::uint32_t>(row);
    const TIpAddress& address = query.address;
    const bool v4 = address.family == TIpAddress::TFamily::V4 || IsMappedV4(address);
    const bool v6 = address.family == TIpAddress::TFamily::V6;
    query.pending = int{v4} + int{v6};
    if (v4) client_->AskAddresses(query.name, TIpAddress::TFamily::V4, tag);
    if (v6) client_->AskAddresses(query.name, TIpAddress::TFamily::V6, tag);
  }

  void Confirmed(std::unordered_map<std::int32_t, TQuery>::iterator found, const TDnsReply& reply) {
    TQuery& query = found->second;
    if (reply.kind == TAnswerKind::NoAnswer) query.unanswered = true;
    for (const TIpAddress& back : reply.addresses)
      query.matched |= SameAddress(back, query.address);
    if (--query.pending > 0) return;
    if (query.matched) return End(found, TLookupOutcome::Named, query.ttlSeconds);
    End(found, query.unanswered ? TLookupOutcome::NoAnswer : TLookupOutcome::Rejected,
        query.unanswered ? -1 : query.ttlSeconds);
  }

  void End(std::unordered_map<std::int32_t, TQuery>::iterator found, TLookupOutcome outcome,
           std::int64_t ttl) {
    TFollowAnswer answer;
    answer.row = found->first;
    answer.outcome = outcome;
    answer.ttlSeconds = ttl;
    if (outcome == TLookupOutcome::Named) answer.name = found->second.name;
    queries_.erase(found);
    box_.Answer(std::move(answer));
  }

  const TFollowLookupRequest& request_;
  TAskBox& box_;
  std::unique_ptr<TDnsClient> client_;
  std::unordered_map<std::int32_t, TQuery> queries_;
};

class TDnsLookups : public TBoxedLookups {
 public:
  TDnsLookups(const TFollowLookupRequest& request, std::function<void()> wake)
      : TBoxedLookups(std::move(wake)), request_(request), asker_(request_, *box_) {
    // At the caller's priority: its answers hold lines up.
    thread_ = std::thread([this] { asker_.Run(); });
  }
  ~TDnsLookups() override {
    Stop();
    thread_.join();
  }

 private:
  const TFollowLookupRequest request_;
  TDnsAsker asker_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TFollowLookups> StartFollowLookups(const TFollowLookupRequest& request,
                                                   std::function<void()> wake) {
  if (request.dns || request.makeDnsClient) {
    return std::make_unique<TDnsLookups>(request, std::move(wake));
  }
  return std::make_unique<TPoolLookups>(request, std::move(wake));
}

}  // namespace tvk
