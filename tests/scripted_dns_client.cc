/*
 * Plays a DNS client from a TScriptedDns: asking picks the scripted reply at once and queues it,
 * and Wait later passes queued replies to the handler. The queue belongs to the client, while the
 * record of queries and the counters go to the script. Factory and clients refer to the script
 * without owning it, so it must outlive them.
 */
#include "tests/scripted_dns_client.h"

#include <deque>
#include <thread>

#include "base/run_error.h"
#include "resolve/resolver.h"

namespace tvk::test {

class TScriptedDnsClient : public TDnsClient {
 public:
  TScriptedDnsClient(TScriptedDns& script, TReplyHandler handler)
      : script_(script), handler_(std::move(handler)) {
    ++script_.liveClients_;
  }
  ~TScriptedDnsClient() override { --script_.liveClients_; }

  void AskName(const TIpAddress& address, std::uint32_t tag) override {
    const std::string text = AddressText(address);
    Ask("PTR " + text, tag, script_.silent_.contains(text), script_.names_, text);
    // Ask has just put this query at the back of the queue, so back() is the one to change. The
    // failure replaces any scripted name.
    if (script_.failing_.contains(text)) {
      pending_.back().reply = {TAnswerKind::NoAnswer};
      pending_.back().fromAServer = true;
    }
  }

  void AskAddresses(const std::string& name, TIpAddress::TFamily family,
                    std::uint32_t tag) override {
    const std::string key = TScriptedDns::Key(name, family);
    Ask(key, tag, false, script_.forward_, key);
  }

  void Wait(std::chrono::milliseconds atMost) override {
    std::size_t answered = 0;
    std::deque<TPending> later;
    while (!pending_.empty() && answered < script_.answersPerWait_) {
      // The entry leaves the queue before the handler runs. A handler may therefore ask again, and
      // this same Wait can answer the new query if its limit allows.
      TPending next = std::move(pending_.front());
      pending_.pop_front();
      if (next.silent) {
        later.push_back(std::move(next));
        continue;
      }
      ++answered;
      // A NoAnswer counts as heard only when marked as coming from a server; once set, the flag
      // stays set.
      heard_ |= next.fromAServer || next.reply.kind != TAnswerKind::NoAnswer;
      handler_(next.tag, std::move(next.reply));
    }
    // Silent queries go back into the queue, so they still count as in flight when the next query
    // is asked.
    for (TPending& kept : later) pending_.push_front(std::move(kept));
    // Nothing to answer: time passes as it would.
    if (answered == 0) std::this_thread::sleep_for(atMost);
  }

  bool HeardFromAServer() const override { return heard_; }

 private:
  struct TPending {
    std::uint32_t tag;
    TDnsReply reply;
    bool silent;
    bool fromAServer = false;
  };

  void Ask(const std::string& asked, std::uint32_t tag, bool silent,
           const std::map<std::string, TDnsReply>& replies, const std::string& key) {
    script_.asked_.push_back(asked);
    const auto found = replies.find(key);
    TDnsReply reply;
    // Stands when nothing is scripted for the key: a definite "not found", not a missing answer.
    reply.kind = TAnswerKind::NotFound;
    if (found != replies.end()) reply = found->second;
    pending_.push_back({tag, std::move(reply), silent});
    script_.maxInFlight_ = std::max(script_.maxInFlight_, pending_.size());
  }

  TScriptedDns& script_;
  const TReplyHandler handler_;
  bool heard_ = false;
  std::deque<TPending> pending_;
};

TDnsClientFactory TScriptedDns::Factory() {
  return [this](TDnsClient::TReplyHandler handler) -> std::unique_ptr<TDnsClient> {
    // Read when a client is made, so a failure set after Factory was called still takes effect.
    if (!failure_.empty()) throw TRunError(failure_);
    return std::make_unique<TScriptedDnsClient>(*this, std::move(handler));
  };
}

}  // namespace tvk::test
