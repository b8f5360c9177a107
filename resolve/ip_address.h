// An IP address as the lookups carry it, and what a resolver (the system's
// or a DNS client) says to one question: plain values, so that the resolver
// layer, its sockets part and the DNS clients share them without including
// one another. Any thread.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tvk {

struct TIpAddress {
  enum class TFamily { V4, V6 };
  TFamily family = TFamily::V4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<unsigned char, 16> bytes{};
};

// What the resolver said to one question: an answer, a definite "there is
// none" (no such name, no such record), or no answer at all (a time-out, a
// server failure), which says nothing about the next time.
enum class TAnswerKind { Found, NotFound, NoAnswer };

struct TNameAnswer {
  TAnswerKind kind = TAnswerKind::NoAnswer;
  std::string name;  // when Found
};

struct TAddressesAnswer {
  TAnswerKind kind = TAnswerKind::NoAnswer;
  std::vector<TIpAddress> addresses;  // when Found
};

}  // namespace tvk
