// A DNS responder for the scale benchmarks, fast enough that the tool, not
// the server, is what they time: one thread, batches of datagrams in and
// out (recvmmsg, sendmmsg), every answer held for the same delay in one
// queue. It answers every PTR query under in-addr.arpa with
// "h-A-B-C-D.example" for A.B.C.D (TTL 3600), and anything else with
// NXDOMAIN. Same command line as tests/e2e/dns_responder.py, so that
// tests/e2e/netns_run.py can run it in its place:
//
//   flood_responder --config FILE --stats FILE --ready FILE [--address A] [--port P]
//
// The config is {"delay_ms": N}; on SIGTERM it writes {"queries_total": N,
// "max_outstanding": M, "cpu_seconds": S} to the stats file, S its own CPU
// time, which tells whether it was the bound. Loopback only, in the bench's
// own namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;

void Stop(int) { stopping = 1; }

struct TReply {
  TClock::time_point due;
  sockaddr_in to;
  std::string bytes;
};

// The reply to one query, or an empty string for a packet that is none.
std::string Answer(const unsigned char* packet, std::size_t size) {
  if (size < 12 || (packet[2] & 0x80) != 0 || packet[4] != 0 || packet[5] != 1) return {};
  std::vector<std::string> labels;
  std::size_t at = 12;
  while (at < size && packet[at] != 0) {
    const std::size_t length = packet[at];
    if ((length & 0xC0) != 0 || at + 1 + length > size) return {};
    labels.emplace_back(reinterpret_cast<const char*>(packet) + at + 1, length);
    at += 1 + length;
  }
  if (at + 5 > size) return {};
  const std::size_t questionEnd = at + 5;
  const unsigned type = packet[at + 1] << 8 | packet[at + 2];
  std::string name;
  const bool reverse = type == 12 && labels.size() == 6 && labels[4] == "in-addr" && labels[5] == "arpa";
  if (reverse) name = "h-" + labels[3] + "-" + labels[2] + "-" + labels[1] + "-" + labels[0];
  std::string reply(reinterpret_cast<const char*>(packet), questionEnd);
  reply[2] = static_cast<char>(0x84 | (packet[2] & 0x01));  // a response, authoritative
  reply[3] = static_cast<char>(reverse ? 0x00 : 0x03);      // NOERROR or NXDOMAIN
  reply[6] = 0;
  reply[7] = reverse ? 1 : 0;
  std::memset(&reply[8], 0, 4);
  if (reverse) {
    std::string data;
    for (const std::string& label : {name, std::string("example")}) {
      data.push_back(static_cast<char>(label.size()));
      data += label;
    }
    data.push_back('\0');
    const unsigned char fixed[] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0x0E, 0x10, 0,
                                   static_cast<unsigned char>(data.size())};
    reply.append(reinterpret_cast<const char*>(fixed), sizeof fixed).append(data);
  }
  return reply;
}

std::map<std::string, std::string> Arguments(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--address", "127.0.0.1"}, {"--port", "53"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  return args;
}

int DelayOf(const std::string& config) {
  std::ifstream in(config);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::size_t key = text.find("\"delay_ms\"");
  if (key == std::string::npos) return 0;
  return std::atoi(text.c_str() + text.find(':', key) + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = Arguments(argc, argv);
  if (!args.contains("--config") || !args.contains("--stats") || !args.contains("--ready")) {
    std::fprintf(stderr, "usage: %s --config FILE --stats FILE --ready FILE [--address A] [--port P]\n",
                 argv[0]);
    return 2;
  }
  const std::chrono::milliseconds delay(DelayOf(args["--config"]));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buffer = 64 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<std::uint16_t>(std::stoi(args["--port"])));
  inet_pton(AF_INET, args["--address"].c_str(), &self.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("bind");
    return 1;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  std::ofstream(args["--ready"]) << getpid();

  constexpr unsigned Batch = 256;
  std::vector<unsigned char> in(Batch * 512);
  std::vector<mmsghdr> messages(Batch);
  std::vector<iovec> vectors(Batch);
  std::vector<sockaddr_in> senders(Batch);
  std::deque<TReply> queue;
  std::uint64_t total = 0;
  std::size_t most = 0;
  while (!stopping) {
    int wait = 100;
    if (!queue.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - TClock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd polled{fd, POLLIN, 0};
    poll(&polled, 1, wait);
    for (;;) {
      for (unsigned i = 0; i < Batch; ++i) {
        vectors[i] = {in.data() + i * 512, 512};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(fd, messages.data(), Batch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      const TClock::time_point due = TClock::now() + delay;
      for (int i = 0; i < got; ++i) {
        std::string reply = Answer(in.data() + i * 512, messages[i].msg_len);
        if (reply.empty()) continue;
        ++total;
        queue.push_back({due, senders[i], std::move(reply)});
      }
      most = std::max(most, queue.size());
    }
    const TClock::time_point now = TClock::now();
    while (!queue.empty() && queue.front().due <= now) {
      unsigned count = 0;
      std::vector<mmsghdr> out(Batch);
      std::vector<iovec> outVectors(Batch);
      for (; count < Batch && count < queue.size() && queue[count].due <= now; ++count) {
        TReply& reply = queue[count];
        outVectors[count] = {reply.bytes.data(), reply.bytes.size()};
        out[count].msg_hdr = {};
        out[count].msg_hdr.msg_name = &reply.to;
        out[count].msg_hdr.msg_namelen = sizeof reply.to;
        out[count].msg_hdr.msg_iov = &outVectors[count];
        out[count].msg_hdr.msg_iovlen = 1;
      }
      const int sent = sendmmsg(fd, out.data(), count, 0);
      if (sent <= 0) break;
      queue.erase(queue.begin(), queue.begin() + sent);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ostringstream stats;
  stats << "{\"queries_total\": " << total << ", \"max_outstanding\": " << most
        << ", \"cpu_seconds\": " << cpu << "}";
  const std::string temporary = args["--stats"] + ".tmp";
  std::ofstream(temporary) << stats.str();
  std::rename(temporary.c_str(), args["--stats"].c_str());
  return 0;
}
