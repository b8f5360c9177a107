// The DNS client over c-ares.
//
// A query is asked in rounds, one for each of its tries; a round asks the
// servers in turn, each with the round's wait, which doubles from round to
// round up to MostDnsTryWait. c-ares 1.18 would double it without a bound,
// so the client runs the rounds itself: each round's wait has a channel of
// its own with one try, and a query that timed out, or whose server's
// connection failed, is asked again on the next round's channel until its
// tries are spent.
//
// A UDP answer with TC set is asked again over TCP, on channels of their
// own (ARES_FLAG_USEVC; the UDP ones take TC answers as they are): c-ares
// closes every socket to a server whose TCP connection fails and ends or
// moves on every query sent on them, and so only the queries that needed
// TCP share that fate, and they get their next round.
//
// c-ares keeps one UDP socket a server and channel, so thousands of
// queries in flight take a handful of descriptors. Each channel tells of
// its sockets through the socket-state callback; Wait polls them all (the
// platform's wait), hands the ready ones to their channel's
// ares_process_fd, which also ends the queries whose time is up, and
// delivers the replies of the queries that ended, read from their messages
// (dns_answer.cc). Replies and queries to ask again are gathered during
// processing and dealt with after it, so that nothing re-enters c-ares.
//
// Each query carries a small record (the tag, the name asked, its round)
// taken from a free list.
#include "resolve/cares_client.h"

#include <ares.h>

#include <algorithm>
#include <deque>
#include <span>
#include <string_view>

#include "base/run_error.h"
#include "resolve/cares_client_platform.h"
#include "resolve/dns_answer.h"
#include "resolve/resolver_config.h"

namespace tvk {
namespace {

using TClock = std::chrono::steady_clock;

class TAresClient;

// One query in flight.
struct TQuery {
  TAresClient* client = nullptr;
  std::string name;  // asked
  std::uint32_t tag = 0;
  TDnsQuestion question = TDnsQuestion::Name;
  int round = 0;     // tries made before this one
  bool tcp = false;  // its UDP answer was truncated
};

// One c-ares channel and the sockets it asked to be watched.
struct TChannel {
  TAresClient* client = nullptr;
  ares_channel channel = nullptr;
  std::vector<TSocketWait> sockets;
};

std::string AresFailure(std::string_view what, int status) {
  std::string message(what);
  message.append(". ").append(ares_strerror(status));
  return message;
}

// The library's global state, set up before the first channel and let go
// of after the last.
class TAresLibrary {
 public:
  TAresLibrary() {
    if (const int status = ares_library_init(ARES_LIB_INIT_ALL); status != ARES_SUCCESS) {
      throw TRunError(AresFailure("Cannot start the DNS client", status));
    }
  }
  ~TAresLibrary() { ares_library_cleanup(); }
  TAresLibrary(const TAresLibrary&) = delete;
  TAresLibrary& operator=(const TAresLibrary&) = delete;
};

// The time-out and tries c-ares takes by itself (on Windows, the system's).
TResolverDefaults LibraryDefaults() {
  TResolverDefaults defaults{std::chrono::seconds(5), 4};  // c-ares' own
  ares_channel channel = nullptr;
  ares_options options{};
  if (const int status = ares_init_options(&channel, &options, 0); status != ARES_SUCCESS) {
    throw TRunError(AresFailure("Cannot start the DNS client", status));
  }
  ares_options saved{};
  int mask = 0;
  if (ares_save_options(channel, &saved, &mask) == ARES_SUCCESS) {
    if ((mask & ARES_OPT_TIMEOUTMS) != 0 && saved.timeout > 0) {
      defaults.timeout = std::chrono::milliseconds(saved.timeout);
    }
    if ((mask & ARES_OPT_TRIES) != 0 && saved.tries > 0) defaults.tries = saved.tries;
    ares_destroy_options(&saved);
  }
  ares_destroy(channel);
  return defaults;
}

class TAresClient : public TDnsClient {
 public:
  TAresClient(const TDnsSettings& settings, TReplyHandler handler) : handler_(std::move(handler)) {
    for (const std::string& server : settings.servers) {
      if (!servers_.empty()) servers_.push_back(',');
      servers_.append(server);
    }
    std::optional<TResolverDefaults> defaults = ResolverDefaults();
    if (!defaults && (!settings.timeout || !settings.retries)) defaults = LibraryDefaults();
    firstWait_ = settings.timeout.value_or(defaults ? defaults->timeout : std::chrono::seconds(5));
    tries_ = std::max(1, settings.retries ? *settings.retries + 1 : defaults->tries);
    // Rounds past the one whose wait reaches the bound share its channels.
    while (lastLevel_ + 1 < tries_ && DnsTryWait(firstWait_, lastLevel_) < MostDnsTryWait) {
      ++lastLevel_;
    }
    channels_.resize(2 * static_cast<std::size_t>(lastLevel_ + 1));
    // The first channel now: a server list it refuses fails the run here.
    ChannelFor(0, false);
  }

  ~TAresClient() override {
    // Queries still in flight end here with ARES_EDESTRUCTION; they tell
    // no one.
    destroying_ = true;
    for (std::unique_ptr<TChannel>& channel : channels_) {
      if (channel) ares_destroy(channel->channel);
    }
  }

  void AskName(const TIpAddress& address, std::uint32_t tag) override {
    Send(TakeQuery(tag, TDnsQuestion::Name, ReverseQueryName(address)));
  }

  void AskAddresses(const std::string& name, TIpAddress::TFamily family,
                    std::uint32_t tag) override {
    const bool v4 = family == TIpAddress::TFamily::V4;
    Send(TakeQuery(tag, v4 ? TDnsQuestion::V4 : TDnsQuestion::V6, name));
  }

  void Wait(std::chrono::milliseconds atMost) override {
    // c-ares may open and close sockets while it processes: it works on a
    // copy of the list.
    waits_.clear();
    owners_.clear();
    for (const std::unique_ptr<TChannel>& channel : channels_) {
      if (!channel) continue;
      waits_.insert(waits_.end(), channel->sockets.begin(), channel->sockets.end());
      owners_.insert(owners_.end(), channel->sockets.size(), channel.get());
    }
    WaitForSockets(waits_, std::min(atMost, UntilNextTimeOut()));
    processed_.clear();
    for (std::size_t i = 0; i < waits_.size(); ++i) {
      const TSocketWait& socket = waits_[i];
      heard_ |= socket.delivered;
      if (!socket.readable && !socket.writable) continue;
      const auto handle = static_cast<ares_socket_t>(socket.socket);
      ares_process_fd(owners_[i]->channel, socket.readable ? handle : ARES_SOCKET_BAD,
                      socket.writable ? handle : ARES_SOCKET_BAD);
      processed_.push_back(owners_[i]);
    }
    // The time-outs of the channels with nothing ready are still due.
    for (const std::unique_ptr<TChannel>& channel : channels_) {
      if (!channel ||
          std::find(processed_.begin(), processed_.end(), channel.get()) != processed_.end()) {
        continue;
      }
      ares_process_fd(channel->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    AskAgain();
    Deliver();
  }
  bool HeardFromAServer() const override { return heard_; }

 private:
  // How long until the next query's try runs out. c-ares finds it by
  // going through every query in flight, so it is asked at most once a
  // TimeOutCheck: between the asks the earliest time-out can only have
  // moved later (a query that ended, a new one that ends after it), or
  // belong to a query started since, and the wait is no longer than the
  // check's period then. Waking early costs one round of the loop.
  std::chrono::milliseconds UntilNextTimeOut() {
    static constexpr std::chrono::milliseconds TimeOutCheck{20};
    const TClock::time_point now = TClock::now();
    if (now >= nextCheck_) {
      nextTimeOut_ = now + TimeOutCheck;
      for (const std::unique_ptr<TChannel>& channel : channels_) {
        if (!channel) continue;
        timeval most{0, static_cast<decltype(timeval::tv_usec)>(TimeOutCheck.count() * 1000)};
        timeval buffer{};
        const timeval* until = ares_timeout(channel->channel, &most, &buffer);
        nextTimeOut_ = std::min(nextTimeOut_, now + std::chrono::seconds(until->tv_sec) +
                                                  std::chrono::microseconds(until->tv_usec));
      }
      nextCheck_ = now + TimeOutCheck;
    }
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::max(std::min(nextTimeOut_, nextCheck_) - now, TClock::duration::zero()));
  }

  // The channel of the round's wait, over UDP or TCP; made when first used.
  TChannel& ChannelFor(int round, bool tcp) {
    const int level = std::min(round, lastLevel_);
    std::unique_ptr<TChannel>& slot = channels_[2 * static_cast<std::size_t>(level) + tcp];
    if (!slot) slot = OpenChannel(DnsTryWait(firstWait_, level), tcp);
    return *slot;
  }

  std::unique_ptr<TChannel> OpenChannel(std::chrono::milliseconds wait, bool tcp) {
    auto made = std::make_unique<TChannel>();
    made->client = this;
    ares_options options{};
    const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.sock_state_cb = &TAresClient::SocketState;
    options.sock_state_cb_data = made.get();
    // A query names its whole question: no search list, no aliases file.
    options.flags =
        ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | (tcp ? ARES_FLAG_USEVC : ARES_FLAG_IGNTC);
    options.timeout = static_cast<int>(wait.count());
    options.tries = 1;
    if (const int status = ares_init_options(&made->channel, &options, mask);
        status != ARES_SUCCESS) {
      throw TRunError(AresFailure("Cannot start the DNS client", status));
    }
    if (!servers_.empty()) {
      if (const int status = ares_set_servers_ports_csv(made->channel, servers_.c_str());
          status != ARES_SUCCESS) {
        ares_destroy(made->channel);
        throw TRunError(AresFailure("Cannot use the DNS servers \"" + servers_ + "\"", status));
      }
    }
    ares_set_socket_configure_callback(made->channel, &TAresClient::Configure, nullptr);
    return made;
  }

  TQuery& TakeQuery(std::uint32_t tag, TDnsQuestion question, std::string name) {
    TQuery* query;
    if (free_.empty()) {
      query = &queries_.emplace_back();
    } else {
      query = free_.back();
      free_.pop_back();
    }
    query->client = this;
    query->name = std::move(name);
    query->tag = tag;
    query->question = question;
    query->round = 0;
    query->tcp = false;
    return *query;
  }

  void Send(TQuery& query) {
    ares_query(ChannelFor(query.round, query.tcp).channel, query.name.c_str(),
               static_cast<int>(DnsClassIn), static_cast<int>(DnsTypeAsked(query.question)),
               &TAresClient::Answered, &query);
  }

  // Asking may end a query at once (it has no server), which asks again
  // no more than its tries allow.
  void AskAgain() {
    while (!again_.empty()) {
      asking_.swap(again_);
      for (TQuery* query : asking_) Send(*query);
      asking_.clear();
    }
  }

  // Every socket before its first query.
  static int Configure(ares_socket_t socket, int type, void*) {
    MakeRoomForAnswers(static_cast<std::uint64_t>(socket), type);
    return 0;
  }

  static void SocketState(void* data, ares_socket_t socket, int read, int write) {
    auto& sockets = static_cast<TChannel*>(data)->sockets;
    const auto handle = static_cast<std::uint64_t>(socket);
    const auto found = std::find_if(sockets.begin(), sockets.end(),
                                    [&](const TSocketWait& wait) { return wait.socket == handle; });
    if (!read && !write) {
      if (found != sockets.end()) sockets.erase(found);
      return;
    }
    TSocketWait& wait = found != sockets.end() ? *found : sockets.emplace_back();
    wait.socket = handle;
    wait.read = read != 0;
    wait.write = write != 0;
  }

  static void Answered(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
    TQuery& query = *static_cast<TQuery*>(arg);
    TAresClient& client = *query.client;
    if (client.destroying_ || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      return client.free_.push_back(&query);
    }
    if (status == ARES_ENOMEM) {
      client.failure_ = AresFailure("Cannot look up addresses", status);
      return client.free_.push_back(&query);
    }
    const std::span<const unsigned char> message(
        answer, answer == nullptr ? 0 : static_cast<std::size_t>(std::max(length, 0)));
    if (answer != nullptr && !query.tcp && IsTruncated(message)) {
      query.tcp = true;
      return client.again_.push_back(&query);
    }
    // A time-out or a connection that failed (a TCP one closed or reset,
    // a port unreachable) is worth another try; a server's refusal is not.
    const bool worthAnother = status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED;
    if (answer == nullptr && worthAnother && query.round + 1 < client.tries_) {
      ++query.round;
      return client.again_.push_back(&query);
    }
    client.free_.push_back(&query);
    client.done_.emplace_back(
        query.tag, answer == nullptr ? TDnsReply{} : ReadAnswer(query.question, message));
  }

  // The handler may ask new queries; replies that come meanwhile wait in
  // done_ for the next round. Both lists keep their room from round to
  // round.
  void Deliver() {
    delivering_.swap(done_);
    for (auto& [tag, reply] : delivering_) handler_(tag, std::move(reply));
    delivering_.clear();
    if (!failure_.empty()) throw TRunError(failure_);
  }

  const TAresLibrary library_;
  const TReplyHandler handler_;
  std::string servers_;  // as c-ares takes them; empty: the system's
  std::chrono::milliseconds firstWait_{0};
  int tries_ = 1;
  int lastLevel_ = 0;  // the first round whose wait is the bound, or the last round
  // By round (up to lastLevel_), UDP then TCP.
  std::vector<std::unique_ptr<TChannel>> channels_;
  // Records of the queries in flight and of those free again; a deque keeps
  // each record where c-ares was told it is.
  std::deque<TQuery> queries_;
  std::vector<TQuery*> free_;
  std::vector<TQuery*> again_;
  std::vector<TQuery*> asking_;
  std::vector<TSocketWait> waits_;
  std::vector<TChannel*> owners_;  // of each of waits_
  std::vector<TChannel*> processed_;
  std::vector<std::pair<std::uint32_t, TDnsReply>> done_;
  std::vector<std::pair<std::uint32_t, TDnsReply>> delivering_;
  TClock::time_point nextCheck_ = TClock::time_point::min();
  TClock::time_point nextTimeOut_ = TClock::time_point::min();
  std::string failure_;
  bool destroying_ = false;
  bool heard_ = false;  // a socket had bytes from a server
};

}  // namespace

std::unique_ptr<TDnsClient> MakeCaresClient(const TDnsSettings& settings,
                                            TDnsClient::TReplyHandler handler) {
  return std::make_unique<TAresClient>(settings, std::move(handler));
}

}  // namespace tvk
