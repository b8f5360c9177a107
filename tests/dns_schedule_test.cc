#include "resolve/dns_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "tests/scripted_dns_client.h"
#include "tests/scripted_resolver.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using TOutcomes = std::vector<TLookupOutcome>;
using TFamily = TIpAddress::TFamily;

TDnsReply Found(std::string name, std::int64_t ttl) {
  return {TAnswerKind::Found, std::move(name), {}, ttl};
}

TDnsReply Addresses(const std::vector<std::string>& addresses) {
  TDnsReply reply{TAnswerKind::Found, "", {}, 300};
  for (const std::string& address : addresses) reply.addresses.push_back(*ConvertAddress(address));
  return reply;
}

class DnsScheduleTest : public ::testing::Test {
 protected:
  TDnsLookups Run(const Lines& fields, std::int32_t maxRunning = 30,
                  std::chrono::milliseconds drain = 10s, bool confirm = false) {
    std::string log;
    for (const std::string& field : fields) log += field + " - - x\n";
    lines_ = TLogLines::FromText(log);
    table_ = BuildAddressTable(lines_);
    TDnsScheduleOptions options;
    options.makeClient = dns_.Factory();
    options.printLine = [this](std::string_view line) { printed_.Print(line); };
    options.maxRunning = maxRunning;
    options.drain = drain;
    options.confirm = confirm;
    options.progressInterval = 0ms;
    TDnsLookups lookups = DispatchLookupsDns(table_, options);
    EXPECT_EQ(dns_.LiveClients(), 0) << "the client outlived the phase";
    results_ = lookups.results;
    return lookups;
  }
  // The rows' names as the last run gave them, the field itself elsewhere.
  Lines Values() const {
    Lines values;
    for (std::int32_t row = 0; row < table_.RowCount(); ++row) {
      const TRowResult& result = results_[static_cast<std::size_t>(row)];
      values.emplace_back(result.outcome == TLookupOutcome::Named ? result.name
                                                                  : std::string(table_.Value(row)));
    }
    return values;
  }
  static std::vector<TLookupOutcome> OutcomesOf(const TDnsLookups& lookups) {
    std::vector<TLookupOutcome> outcomes;
    for (const TRowResult& result : lookups.results) outcomes.push_back(result.outcome);
    return outcomes;
  }
  static std::vector<std::int64_t> TtlsOf(const TDnsLookups& lookups) {
    std::vector<std::int64_t> ttls;
    for (const TRowResult& result : lookups.results) ttls.push_back(result.ttlSeconds);
    return ttls;
  }

  test::TScriptedDns dns_;
  test::TLineRecorder printed_;
  TLogLines lines_ = TLogLines::FromText("");
  TAddressTable table_;
  std::vector<TRowResult> results_;
};

// Every answer and its TTL: a safe name is written, a no-name keeps its
// negative TTL, no answer keeps nothing, and names no log may hold are no
// name. Fields that are no address are never asked.
TEST_F(DnsScheduleTest, EachReplyEndsItsRowWithItsTtl) {
  dns_.Name("192.0.2.1", Found("one.example", 7200));
  dns_.Name("192.0.2.2", {TAnswerKind::NotFound, "", {}, 900});
  dns_.Name("192.0.2.3", {TAnswerKind::NoAnswer});
  dns_.Name("192.0.2.4", Found("evil.example 200 \"GET /admin\"", 60));
  dns_.Name("192.0.2.5", Found("10.0.0.1", 60));
  dns_.Name("2001:db8::1", Found("six.example", 30));
  const TDnsLookups lookups = Run({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5",
                                   "2001:db8::1", "host.example"});
  EXPECT_EQ(Values(), (Lines{"one.example", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5",
                             "six.example", "host.example"}));
  using O = TLookupOutcome;
  EXPECT_EQ(OutcomesOf(lookups), (TOutcomes{O::Named, O::NoName, O::NoAnswer, O::NoName, O::NoName,
                                            O::Named, O::NotLookedUp}));
  EXPECT_EQ(TtlsOf(lookups), (std::vector<std::int64_t>{7200, 900, -1, 60, 60, 30, -1}));
  EXPECT_EQ(dns_.Asked().size(), 6u);
  EXPECT_EQ(printed_.Lines().back(), "0 (0)");
}

// Never more in flight than asked, and the next row starts as soon as one
// ends: with one answer a wait, every wait starts one more.
TEST_F(DnsScheduleTest, KeepsAtMostTheBoundInFlightAndRefillsAsEachEnds) {
  dns_.AnswersPerWait(1);
  Lines fields;
  for (int k = 0; k < 200; ++k) fields.push_back("192.0.2." + std::to_string(k));
  const TDnsLookups lookups = Run(fields, 16);
  EXPECT_EQ(dns_.MaxInFlight(), 16u);
  EXPECT_EQ(dns_.Asked().size(), 200u);
  for (const TLookupOutcome outcome : OutcomesOf(lookups))
    EXPECT_EQ(outcome, TLookupOutcome::NoName);
  const Lines printed = printed_.Lines();
  EXPECT_EQ(printed.front(), "184 (16)");
  EXPECT_EQ(printed.back(), "0 (0)");
}

// The drain after the last start ends the phase: queries still in flight
// are dropped with the client and their rows stay as they were.
TEST_F(DnsScheduleTest, QueriesUnansweredAtTheDrainsEndAreDropped) {
  dns_.Name("192.0.2.1", Found("one.example", 60));
  dns_.Silent("192.0.2.2");
  const auto started = std::chrono::steady_clock::now();
  const TDnsLookups lookups = Run({"192.0.2.1", "192.0.2.2"}, 30, 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(OutcomesOf(lookups), (TOutcomes{TLookupOutcome::Named, TLookupOutcome::Unfinished}));
  EXPECT_EQ(Values(), (Lines{"one.example", "192.0.2.2"}));
  EXPECT_EQ(printed_.Lines().back(), "0 (1)");
}

// --verify: the forward records of the client's own family must hold the
// address (an IPv4 client written in IPv6 is looked for among A records
// too); a forward query without an answer leaves the row unanswered.
TEST_F(DnsScheduleTest, ConfirmAsksTheNamesOwnRecordsOfTheClientsFamily) {
  dns_.Name("192.0.2.1", Found("one.example", 600));
  dns_.Forward("one.example", TFamily::V4, Addresses({"192.0.2.1"}));
  dns_.Name("192.0.2.2", Found("liar.example", 600));
  dns_.Forward("liar.example", TFamily::V4, Addresses({"198.51.100.9"}));
  dns_.Name("192.0.2.3", Found("mute.example", 600));
  dns_.Forward("mute.example", TFamily::V4, {TAnswerKind::NoAnswer});
  dns_.Name("2001:db8::1", Found("six.example", 600));
  dns_.Forward("six.example", TFamily::V6, Addresses({"2001:db8::1"}));
  dns_.Name("::ffff:192.0.2.9", Found("mapped.example", 600));
  dns_.Forward("mapped.example", TFamily::V4, Addresses({"192.0.2.9"}));
  const TDnsLookups lookups = Run(
      {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1", "::ffff:192.0.2.9"}, 30, 10s, true);
  using O = TLookupOutcome;
  EXPECT_EQ(OutcomesOf(lookups),
            (TOutcomes{O::Named, O::Rejected, O::NoAnswer, O::Named, O::Named}));
  EXPECT_EQ(Values(),
            (Lines{"one.example", "192.0.2.2", "192.0.2.3", "six.example", "mapped.example"}));
  EXPECT_EQ(TtlsOf(lookups), (std::vector<std::int64_t>{600, 600, -1, 600, 600}));
  const Lines& asked = dns_.Asked();
  const auto wasAsked = [&](const std::string& query) {
    return std::find(asked.begin(), asked.end(), query) != asked.end();
  };
  EXPECT_TRUE(wasAsked("A one.example"));
  EXPECT_FALSE(wasAsked("AAAA one.example")) << "an IPv4 client's name needs no AAAA";
  EXPECT_TRUE(wasAsked("AAAA six.example"));
  EXPECT_FALSE(wasAsked("A six.example"));
  EXPECT_TRUE(wasAsked("A mapped.example") && wasAsked("AAAA mapped.example"));
}

// --verify with several PTR names: they are tried in the reply's order, and
// the first that confirms is the name; a name whose forward query got no
// answer ends the row unanswered, never handing it to the next name.
TEST_F(DnsScheduleTest, ConfirmTriesTheNamesInTurnUntilOneConfirms) {
  const auto names = [](std::string first, Lines others) {
    TDnsReply reply = Found(std::move(first), 600);
    reply.otherNames = std::move(others);
    return reply;
  };
  dns_.Name("192.0.2.1", names("a.example", {"b.example", "c.example"}));
  dns_.Name("192.0.2.2", names("mute.example", {"d.example"}));
  dns_.Name("192.0.2.3", names("x.example", {"y.example"}));
  dns_.Forward("a.example", TFamily::V4, Addresses({"198.51.100.1"}));
  dns_.Forward("b.example", TFamily::V4, Addresses({"192.0.2.1"}));
  dns_.Forward("c.example", TFamily::V4, Addresses({"192.0.2.1"}));
  dns_.Forward("mute.example", TFamily::V4, {TAnswerKind::NoAnswer});
  dns_.Forward("d.example", TFamily::V4, Addresses({"192.0.2.2"}));
  dns_.Forward("x.example", TFamily::V4, Addresses({"198.51.100.3"}));
  const TDnsLookups lookups = Run({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 30, 10s, true);
  using O = TLookupOutcome;
  EXPECT_EQ(OutcomesOf(lookups), (TOutcomes{O::Named, O::NoAnswer, O::Rejected}));
  EXPECT_EQ(Values(), (Lines{"b.example", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(TtlsOf(lookups), (std::vector<std::int64_t>{600, -1, 600}));
  Lines forward;
  for (const std::string& query : dns_.Asked()) {
    if (query.starts_with("A ")) forward.push_back(query);
  }
  std::sort(forward.begin(), forward.end());
  EXPECT_EQ(forward,
            (Lines{"A a.example", "A b.example", "A mute.example", "A x.example", "A y.example"}))
      << "c.example comes after a confirmed name, d.example after an unanswered one";
}

// A server that answers only with failures (SERVFAIL) is still there:
// the phase says it heard from one, which time-outs alone never make it say.
TEST_F(DnsScheduleTest, ItTellsWhetherAServerWasHeardFrom) {
  dns_.Name("192.0.2.1", {TAnswerKind::NoAnswer});
  dns_.ServerFails("192.0.2.2");
  const TDnsLookups timedOut = Run({"192.0.2.1"});
  EXPECT_EQ(OutcomesOf(timedOut), (TOutcomes{TLookupOutcome::NoAnswer}));
  EXPECT_FALSE(timedOut.heardFromAServer);
  const TDnsLookups failed = Run({"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(OutcomesOf(failed), (TOutcomes{TLookupOutcome::NoAnswer, TLookupOutcome::NoAnswer}));
  EXPECT_TRUE(failed.heardFromAServer);
  EXPECT_TRUE(Run({"192.0.2.3"}).heardFromAServer) << "a no-name is heard too";
}

TEST_F(DnsScheduleTest, AClientThatCannotStartFailsThePhase) {
  dns_.FailToStart("Cannot start the DNS client. Bad configuration");
  try {
    Run({"192.0.2.1"});
    FAIL() << "no failure";
  } catch (const TRunError& failure) {
    EXPECT_STREQ(failure.what(), "Cannot start the DNS client. Bad configuration");
  }
  // Nothing to look up: no client is made at all.
  EXPECT_NO_THROW(Run({"host.example"}));
}

}  // namespace
}  // namespace tvk

namespace tvk {
namespace {

// The live use: rows come while others are asked, a wait ends at its time
// with the silent ones still running, what ended is taken once, and Finish
// gives up what never came as Unfinished.
TEST(DnsScheduleIncrementalTest, RowsAddedWhileOthersRunEndAndAreTakenOnce) {
  test::TScriptedDns dns;
  dns.Name("192.0.2.1", Found("one.example", 60));
  dns.Name("192.0.2.2", Found("two.example", 60));
  dns.Silent("192.0.2.3");
  test::TLineRecorder printed;
  TDnsScheduleOptions options;
  options.makeClient = dns.Factory();
  options.printLine = [&](std::string_view line) { printed.Print(line); };
  options.drain = 50ms;
  const std::unique_ptr<TDnsLookupSchedule> schedule = StartDnsSchedule(options);
  using TClock = TLookupSchedule::TClock;
  EXPECT_TRUE(schedule->WaitUntil(TClock::now() + 10s));  // nothing added yet
  EXPECT_EQ(dns.LiveClients(), 0);
  schedule->Add(7, *ConvertAddress("192.0.2.1"));
  schedule->Add(3, *ConvertAddress("192.0.2.3"));
  EXPECT_EQ(schedule->Unended(), 2u);
  EXPECT_FALSE(schedule->WaitUntil(TClock::now() + 50ms));
  std::vector<TEndedRow> ended = schedule->TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].row, 7);
  EXPECT_EQ(ended[0].result.name, "one.example");
  EXPECT_EQ(schedule->Unended(), 1u);
  EXPECT_TRUE(schedule->TakeEnded().empty());
  schedule->Add(5, *ConvertAddress("192.0.2.2"));
  EXPECT_FALSE(schedule->WaitUntil(TClock::now() + 50ms));
  ended = schedule->TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].row, 5);
  EXPECT_EQ(ended[0].result.outcome, TLookupOutcome::Named);
  schedule->Finish();
  ended = schedule->TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].row, 3);
  EXPECT_EQ(ended[0].result.outcome, TLookupOutcome::Unfinished);
  EXPECT_EQ(schedule->Unended(), 0u);
  EXPECT_EQ(dns.LiveClients(), 0) << "Finish keeps no query";
  EXPECT_TRUE(schedule->HeardFromAServer());
}

}  // namespace
}  // namespace tvk
