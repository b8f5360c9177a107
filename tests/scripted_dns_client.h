// A DNS client for the tests: every query's reply is scripted by the
// address or the name it asks about, some queries are never answered, and
// it records what it was asked and how many queries were in flight at once.
// Single-threaded, as the client it stands in for.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resolve/dns_client.h"

namespace tvk::test {

class TScriptedDns {
 public:
  // The reply to the reverse query for the address (as AddressText writes
  // it); unscripted addresses have no name and no TTL.
  void Name(const std::string& address, TDnsReply reply) { names_[address] = std::move(reply); }
  // The reply to the name's A or AAAA query; unscripted ones have none.
  void Forward(const std::string& name, TIpAddress::TFamily family, TDnsReply reply) {
    forward_[Key(name, family)] = std::move(reply);
  }
  // The queries for the address are never answered.
  void Silent(const std::string& address) { silent_[address] = true; }
  // The reverse query for the address gets no answer, but from a server
  // (SERVFAIL), which the client has then heard from; a scripted NoAnswer
  // is otherwise a time-out.
  void ServerFails(const std::string& address) { failing_[address] = true; }
  // Each Wait answers at most this many queries, oldest first.
  void AnswersPerWait(std::size_t count) { answersPerWait_ = count; }
  // The next client made fails to start with this text.
  void FailToStart(std::string failure) { failure_ = std::move(failure); }

  TDnsClientFactory Factory();

  // "PTR 192.0.2.1", "A one.example", "AAAA six.example", in order asked.
  const std::vector<std::string>& Asked() const { return asked_; }
  std::size_t MaxInFlight() const { return maxInFlight_; }
  // Clients made and not yet destroyed.
  int LiveClients() const { return liveClients_; }

 private:
  friend class TScriptedDnsClient;
  static std::string Key(const std::string& name, TIpAddress::TFamily family) {
    return (family == TIpAddress::TFamily::V4 ? "A " : "AAAA ") + name;
  }

  std::map<std::string, TDnsReply> names_;
  std::map<std::string, TDnsReply> forward_;
  std::map<std::string, bool> silent_;
  std::map<std::string, bool> failing_;
  std::size_t answersPerWait_ = static_cast<std::size_t>(-1);
  std::string failure_;
  std::vector<std::string> asked_;
  std::size_t maxInFlight_ = 0;
  int liveClients_ = 0;
};

}  // namespace tvk::test
