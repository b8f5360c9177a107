// The c-ares client in this process against a responder of the test's own
// on 127.0.0.1 (UDP and TCP on one port, as --dns-server names a server):
// names and TTLs, no-names, a truncated answer asked again over TCP, a
// silent server's time-outs, forward queries, and many queries at once.
#include "resolve/cares_client.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resolve/resolver.h"
#include "tests/dns_bytes.h"
#endif

#include "posix_test.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

// Stands outside the conditional part because the test declarations that name it do too.
constexpr const char* LoopbackOnly = "the loopback responder uses POSIX sockets";

#ifndef _WIN32
using namespace std::chrono_literals;
using test::Put16;
using test::PutName;
using test::TBytes;

// The numbers that DNS messages carry for these record types and this response code.
constexpr unsigned TypeA = 1;
constexpr unsigned TypePtr = 12;
constexpr unsigned RcodeNxdomain = 3;

// One name's answer: its rcode and records of the type asked.
struct TScript {
  // 0 is success. Reply ORs this into a header byte that also holds the RA bit, so it must fit in
  // the low four bits.
  unsigned rcode = 0;
  std::uint32_t ttl = 0;
  std::string ptr;                // a PTR's name
  std::vector<std::string> a;     // A records' addresses
  bool truncatedOverUdp = false;  // UDP gets TC and no records
  bool silent = false;            // never answered
};

// A responder on 127.0.0.1 that answers from its scripts on its own thread,
// UDP and TCP alike, and counts the queries of each.
class TLoopbackResponder {
 public:
  // Binds before the thread starts, so Server() gives the final port as soon as the object exists,
  // and a query sent early waits in the socket. Bind is a function of its own because the ASSERT
  // macros return from the function they are in, which a constructor does not allow.
  explicit TLoopbackResponder(std::map<std::string, TScript> scripts)
      : scripts_(std::move(scripts)) {
    Bind();
    thread_ = std::thread([this] { Serve(); });
  }
  // An idle Serve looks at stop_ about every 20 ms, so the join is short; a TCP connection that
  // stalls can hold it for about 2 s. The sockets are members and close only after the thread has
  // ended.
  ~TLoopbackResponder() {
    stop_ = true;
    thread_.join();
  }
  // The thread works through this, so the object has to stay where it was made.
  TLoopbackResponder(const TLoopbackResponder&) = delete;
  TLoopbackResponder& operator=(const TLoopbackResponder&) = delete;

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int TcpQueries() const { return tcpQueries_; }
  int UdpQueries() const { return udpQueries_; }

 private:
  // UDP on a port the system picks, TCP on the same one.
  void Bind() {
    // Room for the datagrams of thousands of queries that arrive at once.
    const int room = 8 << 20;
    setsockopt(udp_.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // The port that the system picks for UDP may be in use for TCP. Each further attempt takes a
    // new UDP socket and so a newly picked port.
    for (int attempt = 0; attempt < 20; ++attempt) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port is still 0 here, which lets the system choose. getsockname then writes the chosen
      // port into address, and the TCP bind below uses it from there.
      ASSERT_EQ(bind(udp_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      socklen_t size = sizeof address;
      getsockname(udp_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
      port_ = ntohs(address.sin_port);
      const int on = 1;
      // Lets the bind succeed even if closed connections of an earlier run still linger on this
      // port.
      setsockopt(tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (bind(tcp_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ASSERT_EQ(listen(tcp_.Get(), 16), 0);
        return;
      }
      // A bound socket cannot be bound again, so the retry needs a new one, and the buffer size,
      // which belongs to the socket, has to be set anew. The TCP socket is still unbound and can
      // be kept.
      udp_ = TFdHolder(socket(AF_INET, SOCK_DGRAM, 0));
      setsockopt(udp_.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    FAIL() << "no port free for both UDP and TCP";
  }

  // Swaps in a fresh socket for a retry of Bind.
  struct TFdHolder {
    explicit TFdHolder(int fd) : fd(fd) {}
    int fd;
  };
  // Owns a descriptor and closes it when destroyed. Assigning a TFdHolder closes the old
  // descriptor and takes over the new one.
  struct TSocket {
    explicit TSocket(int fd) : fd_(fd) {}
    ~TSocket() {
      if (fd_ >= 0) close(fd_);
    }
    // Two owners would close the same descriptor twice.
    TSocket(const TSocket&) = delete;
    TSocket& operator=(TFdHolder fresh) {
      if (fd_ >= 0) close(fd_);
      fd_ = fresh.fd;
      return *this;
    }
    int Get() const { return fd_; }
    int fd_;
  };

  void Serve() {
    while (!stop_) {
      pollfd polled[] = {{udp_.Get(), POLLIN, 0}, {tcp_.Get(), POLLIN, 0}};
      // Covers both a time-out and a failed or interrupted poll. Either way the loop goes back to
      // look at stop_, so the 20 ms bound how long a stop goes unnoticed.
      if (poll(polled, 2, 20) <= 0) continue;
      if ((polled[0].revents & POLLIN) != 0) ServeUdp();
      if ((polled[1].revents & POLLIN) != 0) ServeTcp();
    }
  }

  void ServeUdp() {
    unsigned char buffer[1500];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        recvfrom(udp_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got <= 0) return;
    // Counted before the script is looked at, so queries for silent names count too; the test of
    // the silent server relies on this.
    ++udpQueries_;
    const std::optional<TBytes> reply = Reply(TBytes(buffer, buffer + got), false);
    if (reply) {
      sendto(udp_.Get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }

  // One query a connection, as c-ares asks over TCP when UDP was truncated.
  void ServeTcp() {
    // Closed on every way out of this function, which also ends the connection for the client.
    const TSocket connection(accept(tcp_.Get(), nullptr, nullptr));
    if (connection.Get() < 0) return;
    TBytes received;
    unsigned char buffer[1500];
    // TCP may deliver the length and the message in pieces, so reading goes on until both are
    // there. 100 rounds of at most 20 ms keep a stalled client from holding up the thread for more
    // than about 2 s.
    for (int waits = 0; waits < 100 && !Complete(received); ++waits) {
      pollfd polled{connection.Get(), POLLIN, 0};
      if (poll(&polled, 1, 20) <= 0) continue;
      const ssize_t got = read(connection.Get(), buffer, sizeof buffer);
      if (got <= 0) return;
      received.insert(received.end(), buffer, buffer + got);
    }
    if (!Complete(received)) return;
    ++tcpQueries_;
    // Over TCP a two-byte length precedes each message. Reply works on the bare message, as UDP
    // carries it, so the length is cut off here and the answer gets its own below.
    const std::optional<TBytes> reply = Reply(TBytes(received.begin() + 2, received.end()), true);
    if (!reply) return;
    TBytes framed;
    Put16(framed, static_cast<unsigned>(reply->size()));
    framed.insert(framed.end(), reply->begin(), reply->end());
    (void)!write(connection.Get(), framed.data(), framed.size());
  }

  // The length does not count its own two bytes: 00 1D announces 29 bytes, so 31 must have come.
  // The first test makes sure that both length bytes exist before they are read.
  static bool Complete(const TBytes& received) {
    return received.size() >= 2 && received.size() >= 2u + (received[0] << 8 | received[1]);
  }

  // The question's name, dotted, and where the question ends.
  static std::optional<std::pair<std::string, std::size_t>> Question(const TBytes& query) {
    std::string name;
    // The question follows the 12-byte header. Its name is a row of labels, each a length byte and
    // that many characters, ended by a zero byte. For host.example the labels start at 12 and 17
    // and the zero byte is at 25, so the question ends at 30.
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = query[at];
      // A label that would run past the end makes the query unreadable, and it then gets no reply.
      if (at + 1 + length > query.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(query.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  query.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
      at += 1 + length;
    }
    // Five bytes remain to be passed: the zero byte, two of type and two of class.
    if (at + 5 > query.size()) return std::nullopt;
    return std::pair{name, at + 5};
  }

  // Builds the reply out of the query itself, so that its ID and question come back as they were
  // sent, then overwrites the flags and counts and appends the records. No value means that
  // nothing is to be sent.
  std::optional<TBytes> Reply(const TBytes& query, bool overTcp) const {
    const auto question = Question(query);
    if (!question) return std::nullopt;
    const auto& [name, end] = *question;
    // Counted back from the question's end: two bytes of type, high byte first, then two of class.
    const unsigned type = query[end - 4] << 8 | query[end - 3];
    // Names are compared byte for byte, case included. One without a script is answered as a name
    // that does not exist.
    const auto found = scripts_.find(name);
    const TScript script = found == scripts_.end() ? TScript{RcodeNxdomain} : found->second;
    if (script.silent) return std::nullopt;
    const bool truncated = script.truncatedOverUdp && !overTcp;
    // Cuts off whatever the query carries after its question; the counts for those sections are
    // set to zero below to match.
    TBytes reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    // 0x02 is the TC bit, which tells the client to ask again over TCP.
    reply[2] = static_cast<unsigned char>(0x81 | (truncated ? 0x02 : 0));  // QR, RD
    reply[3] = static_cast<unsigned char>(0x80 | script.rcode);            // RA
    // Stays empty for a truncated reply and when the script has nothing of the type asked; the
    // reply then carries just the header and question.
    std::vector<TBytes> records;
    if (!truncated && type == TypePtr && !script.ptr.empty()) {
      TBytes data;
      PutName(data, script.ptr);
      records.push_back(data);
    }
    if (!truncated && type == TypeA) {
      for (const std::string& text : script.a) {
        in_addr address{};
        inet_pton(AF_INET, text.c_str(), &address);
        // inet_pton has already put the address in network order, so its four bytes go into the
        // record as they stand.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
        records.emplace_back(bytes, bytes + 4);
      }
    }
    reply[4] = 0, reply[5] = 1;  // QDCOUNT
    // The high byte of the count is fixed at 0, so a script may give at most 255 records.
    reply[6] = 0, reply[7] = static_cast<unsigned char>(records.size());
    for (int i = 8; i < 12; ++i) reply[static_cast<std::size_t>(i)] = 0;
    for (const TBytes& data : records) {
      // The two top bits mark a pointer, and the rest, 12, is the offset at which the question's
      // name begins.
      Put16(reply, 0xC00C);  // the question's name
      Put16(reply, type);
      Put16(reply, 1);  // IN
      // The TTL takes 32 bits and goes out as two halves, the high one first: 300 is sent as 0 and
      // then 300.
      Put16(reply, script.ttl >> 16);
      Put16(reply, script.ttl & 0xFFFF);
      Put16(reply, static_cast<unsigned>(data.size()));
      reply.insert(reply.end(), data.begin(), data.end());
    }
    return reply;
  }

  // Const, so the responder's thread can read it without a lock.
  const std::map<std::string, TScript> scripts_;
  TSocket udp_{socket(AF_INET, SOCK_DGRAM, 0)};
  TSocket tcp_{socket(AF_INET, SOCK_STREAM, 0)};
  int port_ = 0;
  // Atomic because the test reads the counters, and the destructor sets stop_, while the
  // responder's thread is running.
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client's replies by tag, waited for until every asked one came or
// the test's time-out passed.
class TAsking {
 public:
  // The callback keeps this, so the object must not be moved while the client exists.
  explicit TAsking(const TLoopbackResponder& responder, std::chrono::milliseconds timeout = 2s,
                   int retries = 1)
      : client_(MakeCaresClient(
            {{responder.Server()}, timeout, retries},
            [this](std::uint32_t tag, TDnsReply reply) { replies_[tag] = std::move(reply); })) {}

  void Name(const std::string& address, std::uint32_t tag) {
    // The conversion is not checked, so the text has to be a valid address.
    client_->AskName(*ConvertAddress(address), tag);
    ++asked_;
  }
  void Addresses(const std::string& name, std::uint32_t tag) {
    client_->AskAddresses(name, TIpAddress::TFamily::V4, tag);
    ++asked_;
  }
  // Every reply, by tag; fewer when the 60 s the test allows ran out.
  const std::map<std::uint32_t, TDnsReply>& Replies() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Needs a different tag for each query: two replies under one tag make one entry, and the loop
    // would then run until its deadline.
    while (replies_.size() < asked_ && std::chrono::steady_clock::now() < deadline) {
      client_->Wait(50ms);
    }
    return replies_;
  }
  bool HeardFromAServer() const { return client_->HeardFromAServer(); }

 private:
  std::map<std::uint32_t, TDnsReply> replies_;
  std::size_t asked_ = 0;
  // Declared last, so that it is created after the map its callback writes to and destroyed before
  // it.
  std::unique_ptr<TDnsClient> client_;
};

#endif
// Replies may come in any order, so each is found by its tag. NXDOMAIN has to come out as a
// definite NotFound, while SERVFAIL, which says nothing about the name, has to be NoAnswer.
TVK_POSIX_TEST(CaresClientTest, NamesNoNamesAndForwardAnswersComeWithTheirTtls, LoopbackOnly)
({
  const TLoopbackResponder responder({
      {"1.2.0.192.in-addr.arpa", {.ttl = 300, .ptr = "host.example"}},
      {"2.2.0.192.in-addr.arpa", {.rcode = RcodeNxdomain}},
      {"3.2.0.192.in-addr.arpa", {.rcode = 2}},  // SERVFAIL
      {"host.example", {.ttl = 60, .a = {"192.0.2.1", "198.51.100.7"}}},
  });
  TAsking asking(responder);
  asking.Name("192.0.2.1", 1);
  asking.Name("192.0.2.2", 2);
  asking.Name("192.0.2.3", 3);
  asking.Addresses("host.example", 4);
  const std::map<std::uint32_t, TDnsReply>& replies = asking.Replies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies.at(1).kind, TAnswerKind::Found);
  EXPECT_EQ(replies.at(1).name, "host.example");
  EXPECT_EQ(replies.at(1).ttlSeconds, 300);
  EXPECT_EQ(replies.at(2).kind, TAnswerKind::NotFound);
  EXPECT_EQ(replies.at(3).kind, TAnswerKind::NoAnswer);
  ASSERT_EQ(replies.at(4).kind, TAnswerKind::Found);
  ASSERT_EQ(replies.at(4).addresses.size(), 2u);
  EXPECT_EQ(AddressText(replies.at(4).addresses[1]), "198.51.100.7");
  EXPECT_EQ(replies.at(4).ttlSeconds, 60);
  EXPECT_TRUE(asking.HeardFromAServer());
});

// The UDP reply carries no records, so the name can only have come over TCP, and the count shows
// that one such query was enough.
TVK_POSIX_TEST(CaresClientTest, ATruncatedAnswerIsAskedAgainOverTcp, LoopbackOnly)
({
  const TLoopbackResponder responder({
      {"1.2.0.192.in-addr.arpa", {.ttl = 30, .ptr = "big.example", .truncatedOverUdp = true}},
  });
  TAsking asking(responder);
  asking.Name("192.0.2.1", 7);
  const std::map<std::uint32_t, TDnsReply>& replies = asking.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at(7).kind, TAnswerKind::Found);
  EXPECT_EQ(replies.at(7).name, "big.example");
  EXPECT_EQ(responder.TcpQueries(), 1);
});

// A query nobody answers ends as no answer once its tries are spent, and
// the client has heard from no server.
TVK_POSIX_TEST(CaresClientTest, ASilentServersQueriesEndWithoutAnswerAfterTheirTries, LoopbackOnly)
({
  const TLoopbackResponder responder({{"1.2.0.192.in-addr.arpa", {.silent = true}}});
  TAsking asking(responder, 100ms, 2);
  asking.Name("192.0.2.1", 1);
  const std::map<std::uint32_t, TDnsReply>& replies = asking.Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at(1).kind, TAnswerKind::NoAnswer);
  EXPECT_EQ(responder.UdpQueries(), 3) << "the first try and two retries";
  EXPECT_FALSE(asking.HeardFromAServer());
});
#ifndef _WIN32

// The i-th of many clients, 10.x.y.1, its reverse name and its host name.
std::string ClientOf(int i) {
  std::string text = "10.";
  text.append(std::to_string(i / 250)).append(".").append(std::to_string(i % 250)).append(".1");
  return text;
}
// The same numbers in reverse order: 1999 gives 1.249.7.10.in-addr.arpa. It must match ClientOf,
// or the responder finds no script for the client's query.
std::string ReverseOf(int i) {
  std::string text = "1.";
  text.append(std::to_string(i % 250)).append(".").append(std::to_string(i / 250));
  return text.append(".10.in-addr.arpa");
}
std::string HostOf(int i) {
  std::string text = "h";
  return text.append(std::to_string(i)).append(".example");
}

#endif
// All 2,000 queries are asked before the first wait for replies. The index serves as the tag, so
// comparing each name with HostOf also catches answers handed to the wrong query.
TVK_POSIX_TEST(CaresClientTest, ThousandsOfQueriesInFlightAreAllAnswered, LoopbackOnly)
({
  std::map<std::string, TScript> scripts;
  constexpr int Count = 2000;
  for (int i = 0; i < Count; ++i) scripts[ReverseOf(i)] = {.ttl = 5, .ptr = HostOf(i)};
  const TLoopbackResponder responder(std::move(scripts));
  // Answers the responder's buffer dropped are asked again.
  TAsking asking(responder, 1s, 5);
  for (int i = 0; i < Count; ++i) asking.Name(ClientOf(i), static_cast<std::uint32_t>(i));
  const std::map<std::uint32_t, TDnsReply>& replies = asking.Replies();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(Count));
  for (int i = 0; i < Count; ++i) {
    EXPECT_EQ(replies.at(static_cast<std::uint32_t>(i)).name, HostOf(i)) << ClientOf(i);
  }
});

}  // namespace
}  // namespace tvk
