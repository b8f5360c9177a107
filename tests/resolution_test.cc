#include "resolve/resolution.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/run_error.h"
#include "log/log_lines.h"
#include "log/log_passes.h"
#include "tests/scripted_dns_client.h"
#include "tests/scripted_resolver.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;
using Lines = std::vector<std::string>;

// 2026-12-22T08:00:00Z
constexpr std::int64_t Now = 1797926400;
const std::string Fresh = "2026-12-22T07:00:00Z";

// The whole phase over a log of the given first fields, with the scripted
// resolver and a fixed clock.
class ResolutionTest : public ::testing::Test {
 protected:
  TResolutionCounts Resolve(const Lines& fields, TResolutionRequest request) {
    std::string log;
    for (const std::string& field : fields) log += field + " - - x\n";
    lines_ = TLogLines::FromText(log);
    table_ = BuildAddressTable(lines_);
    phase_.emplace(
        std::move(request), resolver_, [this](std::string_view line) { printed_.Print(line); },
        [] { return Now; });
    return phase_->Resolve(table_);
  }
  TResolutionRequest Cached() const {
    TResolutionRequest request;
    request.schedule = TSchedule::Pool;
    request.cachePath = dir_ / "cache";
    return request;
  }
  Lines Values() const {
    Lines values;
    for (std::int32_t row = 0; row < table_.RowCount(); ++row)
      values.emplace_back(table_.Value(row));
    return values;
  }
  std::size_t Asked() const { return resolver_->Calls().size(); }

  TTempDir dir_;
  std::shared_ptr<test::TScriptedResolver> resolver_ = std::make_shared<test::TScriptedResolver>();
  test::TLineRecorder printed_;
  TLogLines lines_ = TLogLines::FromText("");
  TAddressTable table_;
  std::optional<TResolutionPhase> phase_;
};

// Fresh entries answer their rows and take no lookup, in either schedule;
// the rest are looked up, and every outcome is counted.
TEST_F(ResolutionTest, TheCacheAnswersFirstAndTheRestIsCounted) {
  resolver_->Answer("192.0.2.3", {std::nullopt});
  resolver_->Answer("192.0.2.4", {.noAnswer = true});
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "fixed");
    WriteFile(dir_ / "cache",
              "192.0.2.1 " + Fresh + " cached.example\n192.0.2.9 " + Fresh + " -\n");
    TResolutionRequest request = Cached();
    request.schedule = fast ? TSchedule::Pool : TSchedule::Fixed;
    const std::size_t askedBefore = Asked();
    const TResolutionCounts counts = Resolve(
        {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.9", "host.example"}, request);
    EXPECT_EQ(Values(), (Lines{"cached.example", "host-2.example", "192.0.2.3", "192.0.2.4",
                               "192.0.2.9", "host.example"}));
    EXPECT_EQ(Asked() - askedBefore, 3u) << "only what the cache did not answer";
    EXPECT_EQ(counts.addresses, 5u);
    EXPECT_EQ(counts.fromCache, 2u);
    EXPECT_EQ(counts.lookedUp, 3u);
    EXPECT_EQ(counts.named, 1u);
    EXPECT_EQ(counts.withoutName, 1u);
    EXPECT_EQ(counts.withoutAnswer, 1u);
    EXPECT_EQ(counts.namesInOutput, 2u) << "the cached name and the looked-up one";
  }
}

// What a run learns: names and definite "no name" verdicts, a name --verify
// rejected as one; never a lookup that got no answer. Only once the log is
// written (SaveCache) does the file change.
TEST_F(ResolutionTest, OnlyDefiniteResultsAreLearnedAndSavedAfterTheLog) {
  resolver_->Answer("192.0.2.2", {std::nullopt});
  resolver_->Answer("192.0.2.3", {.noAnswer = true});
  resolver_->Answer("192.0.2.4", {"liar.example"});
  resolver_->Answer("192.0.2.1", {"one.example"});
  resolver_->Forward("one.example", {TAnswerKind::Found, {*ConvertAddress("192.0.2.1")}});
  TResolutionRequest request = Cached();
  request.verify = true;
  Resolve({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, request);
  EXPECT_FALSE(test::Exists(dir_ / "cache")) << "nothing is written before the log";
  phase_->SaveCache();
  const std::string learned = CacheTimeText(Now);
  EXPECT_EQ(
      ReadFile(dir_ / "cache"),
      "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> [verified] "
      "[expires=<UTC>]\n"
      "192.0.2.1 " +
          learned +
          " one.example verified\n"
          "192.0.2.2 " +
          learned +
          " -\n"
          "192.0.2.4 " +
          learned + " -\n");
}

// With --dns the cache keeps each answer for its TTL, at least an hour (a
// TTL of 0 too) and at most the days a name counts; a no-name for its
// SOA's negative TTL, at most three hours (RFC 2308 §5); an answer without
// a TTL by the days rule alone.
TEST_F(ResolutionTest, DnsAnswersAreCachedForTheirTtlWithinBounds) {
  test::TScriptedDns dns;
  dns.Name("192.0.2.1", {TAnswerKind::Found, "short.example", {}, 60});
  dns.Name("192.0.2.2", {TAnswerKind::Found, "hours.example", {}, 7200});
  dns.Name("192.0.2.3", {TAnswerKind::Found, "years.example", {}, 400L * 24 * 3600});
  dns.Name("192.0.2.4", {TAnswerKind::NotFound, "", {}, 10800});
  dns.Name("192.0.2.5", {TAnswerKind::Found, "plain.example", {}, std::nullopt});
  dns.Name("192.0.2.6", {TAnswerKind::NoAnswer});
  dns.Name("192.0.2.7", {TAnswerKind::Found, "zero.example", {}, 0});
  dns.Name("192.0.2.8", {TAnswerKind::NotFound, "", {}, 0x7FFF'FFFF});
  dns.Name("192.0.2.9", {TAnswerKind::NotFound, "", {}, 0});
  TResolutionRequest request = Cached();
  request.schedule = TSchedule::Dns;
  request.makeDnsClient = dns.Factory();
  request.cacheDays = 2;
  const TResolutionCounts counts =
      Resolve({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6",
               "192.0.2.7", "192.0.2.8", "192.0.2.9"},
              request);
  EXPECT_EQ(counts.named, 5u);
  EXPECT_EQ(Asked(), 0u) << "the system resolver is not asked";
  phase_->SaveCache();
  // Built by appending, which keeps GCC 12's false -Wrestrict alarm away.
  std::string learned = " ";
  learned.append(CacheTimeText(Now)).append(" ");
  const auto expires = [](std::int64_t seconds) {
    return std::string(" expires=").append(CacheTimeText(Now + seconds));
  };
  EXPECT_EQ(ReadFile(dir_ / "cache"),
            "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> "
            "[verified] [expires=<UTC>]\n"
            "192.0.2.1" +
                learned + "short.example" + expires(3600) + "\n" + "192.0.2.2" + learned +
                "hours.example" + expires(7200) + "\n" + "192.0.2.3" + learned + "years.example" +
                expires(2 * 24 * 3600) + "\n" + "192.0.2.4" + learned + "-" + expires(10800) +
                "\n" + "192.0.2.5" + learned + "plain.example\n" + "192.0.2.7" + learned +
                "zero.example" + expires(3600) + "\n" + "192.0.2.8" + learned + "-" +
                expires(10800) + "\n" + "192.0.2.9" + learned + "-" + expires(3600) + "\n");
}

// A run with --verify takes from the cache only names that were confirmed;
// an unconfirmed one is looked up (and confirmed) again.
TEST_F(ResolutionTest, AVerifyRunTrustsOnlyConfirmedCachedNames) {
  WriteFile(dir_ / "cache", "192.0.2.1 " + Fresh + " unchecked.example\n192.0.2.2 " + Fresh +
                                " checked.example verified\n");
  resolver_->Answer("192.0.2.1", {"one.example"});
  resolver_->Forward("one.example", {TAnswerKind::Found, {*ConvertAddress("192.0.2.1")}});
  TResolutionRequest request = Cached();
  request.verify = true;
  const TResolutionCounts counts = Resolve({"192.0.2.1", "192.0.2.2"}, request);
  EXPECT_EQ(Values(), (Lines{"one.example", "checked.example"}));
  EXPECT_EQ(counts.fromCache, 1u);
  EXPECT_EQ(Asked(), 1u);
}

// A cache that could never be saved fails the run before its first query.
TEST_F(ResolutionTest, ACacheInAMissingFolderFailsBeforeAnyLookup) {
  TResolutionRequest request = Cached();
  request.cachePath = dir_ / "missing/cache";
  try {
    Resolve({"192.0.2.1"}, request);
    ADD_FAILURE() << "the run went on";
  } catch (const TRunError& failure) {
    EXPECT_TRUE(std::string_view(failure.what()).starts_with("Cannot create file \""))
        << failure.what();
  }
  EXPECT_EQ(Asked(), 0u);
}

// --offline: names from the cache whatever their age, the rest as they
// are, no lookup in any schedule, and the cache only read: no lock taken
// (a run holding it delays nothing), nothing written, nothing created.
TEST_F(ResolutionTest, AnOfflineRunTakesCachedNamesOfAnyAgeAndAsksNothing) {
  const std::string cache =
      "192.0.2.1 2020-01-01T00:00:00Z old.example\n"
      "192.0.2.2 2026-12-22T07:00:00Z - expires=2026-12-22T07:30:00Z\n"
      "192.0.2.3 2026-12-22T07:00:00Z unchecked.example\n"
      "192.0.2.4 2026-12-22T07:00:00Z checked.example verified expires=2026-12-22T07:00:01Z\n";
  WriteFile(dir_ / "cache", cache);
  const TFileLock heldByAnother(dir_ / "cache.lock");
  for (const bool verify : {false, true}) {
    for (const bool dns : {false, true}) {
      SCOPED_TRACE(std::string(verify ? "verify " : "") + (dns ? "dns" : "fast"));
      TResolutionRequest request = Cached();
      request.offline = true;
      request.verify = verify;
      test::TScriptedDns scripted;
      if (dns) {
        request.dns = TDnsSettings{};
        request.makeDnsClient = scripted.Factory();
      }
      const TResolutionCounts counts =
          Resolve({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}, request);
      phase_->SaveCache();
      EXPECT_EQ(Values(), (Lines{verify ? "192.0.2.1" : "old.example", "192.0.2.2",
                                 verify ? "192.0.2.3" : "unchecked.example", "checked.example",
                                 "192.0.2.5"}));
      EXPECT_EQ(counts.fromCache, verify ? 2u : 4u);
      EXPECT_EQ(counts.lookedUp, 0u);
      EXPECT_EQ(Asked(), 0u);
      if (dns) {
        EXPECT_EQ(scripted.Asked().size(), 0u);
      }
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "cache"), cache);
  EXPECT_EQ(printed_.Lines(), Lines{}) << "no wait for the lock";
  EXPECT_EQ(dir_.Names(), (Lines{"cache", "cache.lock"}));
}

// An offline run has nothing but the cache: a cache that is not there is
// a mistake to report, not a log to leave unnamed.
TEST_F(ResolutionTest, AnOfflineRunWithoutItsCacheFails) {
  TResolutionRequest request = Cached();
  request.offline = true;
  try {
    Resolve({"192.0.2.1"}, request);
    ADD_FAILURE() << "the run went on";
  } catch (const TRunError& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Cannot read cache \"" + FullPath(dir_ / "cache") + "\". " +
                  SystemErrorText(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  EXPECT_EQ(dir_.Names(), Lines{}) << "nothing created";
}

}  // namespace
}  // namespace tvk
