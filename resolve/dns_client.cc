// The DNS client over c-ares.
//
// One channel sends every query; c-ares keeps one UDP socket a server (TCP
// only for a truncated answer), so thousands of queries in flight take a
// handful of descriptors. The channel tells of its sockets through the
// socket-state callback; Wait polls them (the platform's wait), hands the
// ready ones to ares_process_fd, which also ends the queries whose time is
// up, and delivers the replies of the queries that ended, with the TTLs
// read from their messages (dns_ttl.cc). Replies are
// gathered during processing and handed over after it, so the handler may
// ask new queries without re-entering c-ares.
//
// Each query carries a small record (the tag, what was asked) taken from
// a free list, so a query in flight costs those 16 bytes and c-ares' own.
#include "resolve/dns_client.h"

// hostent, AF_INET and AF_INET6, where each platform declares them.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <ares.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>

#include "base/run_error.h"
#include "resolve/dns_client_platform.h"
#include "resolve/dns_ttl.h"

namespace tvk {
namespace {

// DNS record types and class, as in RFC 1035 and RFC 3596.
constexpr int ClassIn = 1;
constexpr int TypeA = 1;
constexpr int TypePtr = 12;
constexpr int TypeAaaa = 28;

using TClock = std::chrono::steady_clock;

enum class TQuestion : unsigned char { Name, V4, V6 };

// Kept small: there is one for every query in flight.
struct TQuery {
  class TAresClient* client = nullptr;
  std::uint32_t tag = 0;
  TQuestion question = TQuestion::Name;
  bool v4 = true;  // a reverse query's family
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

// "4.3.2.1.in-addr.arpa", or the 32 nibbles of an IPv6 address under
// ip6.arpa, lowest first; NUL-terminated in a buffer of the caller's, as
// one is made for every query.
using TReverseName = std::array<char, 74>;  // 32 nibbles and dots, "ip6.arpa", NUL

const char* ReverseName(const TIpAddress& address, TReverseName& name) {
  static constexpr char Hex[] = "0123456789abcdef";
  char* at = name.data();
  const auto append = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  if (address.family == TIpAddress::TFamily::V4) {
    for (int i = 3; i >= 0; --i) {
      at = std::to_chars(at, at + 3, address.bytes[static_cast<std::size_t>(i)]).ptr;
      *at++ = '.';
    }
    append("in-addr.arpa");
  } else {
    for (int i = 15; i >= 0; --i) {
      const unsigned byte = address.bytes[static_cast<std::size_t>(i)];
      *at++ = Hex[byte & 0xF];
      *at++ = '.';
      *at++ = Hex[byte >> 4];
      *at++ = '.';
    }
    append("ip6.arpa");
  }
  *at = '\0';
  return name.data();
}

TIpAddress AddressFromHost(const char* bytes, int family) {
  TIpAddress address;
  if (family == AF_INET6) {
    address.family = TIpAddress::TFamily::V6;
    std::memcpy(address.bytes.data(), bytes, 16);
  } else {
    std::memcpy(address.bytes.data(), bytes, 4);
  }
  return address;
}

class TAresClient : public TDnsClient {
 public:
  TAresClient(const TDnsSettings& settings, TReplyHandler handler) : handler_(std::move(handler)) {
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS;
    options.sock_state_cb = &TAresClient::SocketState;
    options.sock_state_cb_data = this;
    // A query names its whole question: no search list, no aliases file.
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    const std::optional<TResolverDefaults> defaults = ResolverDefaults();
    if (settings.timeout || defaults) {
      mask |= ARES_OPT_TIMEOUTMS;
      options.timeout = static_cast<int>(settings.timeout.value_or(defaults->timeout).count());
    }
    if (settings.retries || defaults) {
      mask |= ARES_OPT_TRIES;
      options.tries = settings.retries ? *settings.retries + 1 : defaults->tries;
    }
    if (const int status = ares_init_options(&channel_, &options, mask); status != ARES_SUCCESS) {
      throw TRunError(AresFailure("Cannot start the DNS client", status));
    }
    if (!settings.servers.empty()) SetServers(settings.servers);
    ares_set_socket_configure_callback(channel_, &TAresClient::Configure, nullptr);
  }

  ~TAresClient() override {
    // Queries still in flight end here with ARES_EDESTRUCTION; they tell
    // no one.
    destroying_ = true;
    ares_destroy(channel_);
  }

  void AskName(const TIpAddress& address, std::uint32_t tag) override {
    TQuery& query = TakeQuery(tag, TQuestion::Name);
    query.v4 = address.family == TIpAddress::TFamily::V4;
    TReverseName name;
    ares_query(channel_, ReverseName(address, name), ClassIn, TypePtr, &TAresClient::Answered,
               &query);
  }

  void AskAddresses(const std::string& name, TIpAddress::TFamily family,
                    std::uint32_t tag) override {
    const bool v4 = family == TIpAddress::TFamily::V4;
    TQuery& query = TakeQuery(tag, v4 ? TQuestion::V4 : TQuestion::V6);
    ares_query(channel_, name.c_str(), ClassIn, v4 ? TypeA : TypeAaaa, &TAresClient::Answered,
               &query);
  }

  void Wait(std::chrono::milliseconds atMost) override {
    // c-ares may open and close sockets while it processes: it works on a
    // copy of the list.
    waits_ = sockets_;
    WaitForSockets(waits_, std::min(atMost, UntilNextTimeOut()));
    bool processed = false;
    for (const TSocketWait& socket : waits_) {
      if (!socket.readable && !socket.writable) continue;
      const auto handle = static_cast<ares_socket_t>(socket.socket);
      ares_process_fd(channel_, socket.readable ? handle : ARES_SOCKET_BAD,
                      socket.writable ? handle : ARES_SOCKET_BAD);
      processed = true;
    }
    // Nothing ready: the time-outs are still due.
    if (!processed) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    Deliver();
  }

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
      timeval most{0, static_cast<decltype(timeval::tv_usec)>(TimeOutCheck.count() * 1000)};
      timeval buffer{};
      const timeval* until = ares_timeout(channel_, &most, &buffer);
      nextTimeOut_ = now + std::chrono::seconds(until->tv_sec) + std::chrono::microseconds(until->tv_usec);
      nextCheck_ = now + TimeOutCheck;
    }
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::max(std::min(nextTimeOut_, nextCheck_) - now, TClock::duration::zero()));
  }

  void SetServers(const std::vector<std::string>& servers) {
    std::string list;
    for (const std::string& server : servers) {
      if (!list.empty()) list.push_back(',');
      list.append(server);
    }
    if (const int status = ares_set_servers_ports_csv(channel_, list.c_str());
        status != ARES_SUCCESS) {
      ares_destroy(channel_);
      throw TRunError(AresFailure("Cannot use the DNS servers \"" + list + "\"", status));
    }
  }

  TQuery& TakeQuery(std::uint32_t tag, TQuestion question) {
    TQuery* query;
    if (free_.empty()) {
      query = &queries_.emplace_back();
    } else {
      query = free_.back();
      free_.pop_back();
    }
    query->client = this;
    query->tag = tag;
    query->question = question;
    return *query;
  }

  // Every socket before its first query; TCP ones are left as they are.
  static int Configure(ares_socket_t socket, int type, void*) {
    if (type == SOCK_DGRAM) MakeRoomForAnswers(static_cast<std::uint64_t>(socket));
    return 0;
  }

  static void SocketState(void* data, ares_socket_t socket, int read, int write) {
    auto& sockets = static_cast<TAresClient*>(data)->sockets_;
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

  static void Answered(void* arg, int status, int /*timeouts*/, unsigned char* answer,
                       int length) {
    TQuery& query = *static_cast<TQuery*>(arg);
    TAresClient& client = *query.client;
    client.free_.push_back(&query);
    if (client.destroying_ || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    if (status == ARES_ENOMEM) {
      client.failure_ = AresFailure("Cannot look up addresses", status);
      return;
    }
    const std::span<const unsigned char> message(
        answer, answer == nullptr ? 0 : static_cast<std::size_t>(std::max(length, 0)));
    client.done_.emplace_back(query.tag, Reply(query, status, message));
  }

  static TDnsReply Reply(const TQuery& query, int status, std::span<const unsigned char> message) {
    TDnsReply reply;
    if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
      reply.kind = TAnswerKind::NotFound;
      reply.ttlSeconds = NegativeTtl(message);
      return reply;
    }
    if (status != ARES_SUCCESS) return reply;  // no answer: a time-out, a server's failure
    const int parsed = query.question == TQuestion::Name ? ParseName(query, message, reply)
                                                          : ParseAddresses(query, message, reply);
    if (parsed == ARES_SUCCESS) {
      reply.kind = TAnswerKind::Found;
      reply.ttlSeconds = AnswerTtl(message, TypeOf(query.question));
    } else if (parsed == ARES_ENODATA) {
      reply.kind = TAnswerKind::NotFound;
      reply.ttlSeconds = NegativeTtl(message);
    } else {
      // The server answered, with records c-ares will not read (a name of
      // bytes no name has, say): there is no name to use, and asking
      // again gets the same.
      reply.kind = TAnswerKind::NotFound;
      reply.ttlSeconds = AnswerTtl(message, TypeOf(query.question));
    }
    return reply;
  }

  static int TypeOf(TQuestion question) {
    switch (question) {
      case TQuestion::Name:
        return TypePtr;
      case TQuestion::V4:
        return TypeA;
      case TQuestion::V6:
        return TypeAaaa;
    }
    return TypePtr;
  }

  static int ParseName(const TQuery& query, std::span<const unsigned char> message,
                       TDnsReply& reply) {
    // c-ares only copies the address into the hostent it makes; the name
    // is all that is used of it.
    static constexpr unsigned char Unused[16] = {};
    hostent* host = nullptr;
    const int status =
        ares_parse_ptr_reply(message.data(), static_cast<int>(message.size()), Unused,
                             query.v4 ? 4 : 16, query.v4 ? AF_INET : AF_INET6, &host);
    if (status == ARES_SUCCESS) {
      reply.name = host->h_name != nullptr ? host->h_name : "";
      ares_free_hostent(host);
    }
    return status;
  }

  static int ParseAddresses(const TQuery& query, std::span<const unsigned char> message,
                            TDnsReply& reply) {
    hostent* host = nullptr;
    const int length = static_cast<int>(message.size());
    const int status = query.question == TQuestion::V4
                           ? ares_parse_a_reply(message.data(), length, &host, nullptr, nullptr)
                           : ares_parse_aaaa_reply(message.data(), length, &host, nullptr, nullptr);
    if (status != ARES_SUCCESS) return status;
    for (char** at = host->h_addr_list; at != nullptr && *at != nullptr; ++at) {
      reply.addresses.push_back(AddressFromHost(*at, host->h_addrtype));
    }
    ares_free_hostent(host);
    return reply.addresses.empty() ? ARES_ENODATA : ARES_SUCCESS;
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
  ares_channel channel_ = nullptr;
  std::vector<TSocketWait> sockets_;
  // Records of the queries in flight and of those free again; a deque keeps
  // each record where c-ares was told it is.
  std::deque<TQuery> queries_;
  std::vector<TQuery*> free_;
  std::vector<TSocketWait> waits_;
  std::vector<std::pair<std::uint32_t, TDnsReply>> done_;
  std::vector<std::pair<std::uint32_t, TDnsReply>> delivering_;
  TClock::time_point nextCheck_ = TClock::time_point::min();
  TClock::time_point nextTimeOut_ = TClock::time_point::min();
  std::string failure_;
  bool destroying_ = false;
};

}  // namespace

std::unique_ptr<TDnsClient> MakeDnsClient(const TDnsSettings& settings,
                                          TDnsClient::TReplyHandler handler) {
  return std::make_unique<TAresClient>(settings, std::move(handler));
}

}  // namespace tvk
