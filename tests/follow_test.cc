// The pieces of the follow mode: lines cut from a stream in pieces, the
// queue of waiting lines, the rows of the addresses met, the delays'
// percentiles, and the lookups fed one address at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/follow_reader.h"
#include "base/wakeup.h"
#include "log/line_splitter.h"
#include "log/pending_lines.h"
#include "posix_test.h"
#include "resolve/follow_lookups.h"
#include "resolve/follow_rows.h"
#include "scripted_dns_client.h"
#include "scripted_resolver.h"
#include "test_support.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;

// What the splitter made of the feeds: "line" for a whole line, "[piece]"
// and "[piece]|" (the line ends) for the pieces of a long one.
std::vector<std::string> Split(const std::vector<std::string>& feeds, std::size_t mostHeld = 64,
                               bool end = true) {
  std::vector<std::string> got;
  TLineSplitter splitter(mostHeld);
  const TLineSplitter::TSink sink{
      [&](std::string&& line) { got.push_back(std::move(line)); },
      [&](std::string_view piece, bool ends) {
        got.push_back("[" + std::string(piece) + "]" + (ends ? "|" : ""));
      }};
  for (const std::string& feed : feeds) splitter.Feed(feed, sink);
  // With end false the stream stays open, so a line still without its break is missing from the
  // result.
  if (end) splitter.End(sink);
  return got;
}

TEST(LineSplitterTest, BreaksAsAWholeLogRunFindsThem) {
  using V = std::vector<std::string>;
  // In the third case the LF opens the second feed. Unless the splitter remembers the CR that
  // ended the first, an extra empty line would appear between a and b.
  const struct {
    V feeds;
    V lines;
    const char* note;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}, "LF"},
      {{"a\r\nb\r\n"}, {"a", "b"}, "CR LF"},
      {{"a\r", "\nb\n"}, {"a", "b"}, "CR LF split between reads"},
      {{"a\r", "b\n"}, {"a", "b"}, "a lone CR at a read's end"},
      {{"a\rb"}, {"a", "b"}, "a lone CR inside"},
      {{"a\r\r\nb"}, {"a", "", "b"}, "CR, then CR LF: an empty line between"},
      {{"a\n\n\nb\n"}, {"a", "", "", "b"}, "empty lines are lines"},
      {{"ab", "c", "d\nlast"}, {"abcd", "last"}, "a line over three reads, a last without break"},
      {{"a\n"}, {"a"}, "a break at the end adds no line"},
      {{""}, {}, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Split(c.feeds), c.lines);
  }
  // The lengths are spelled out because a string built from the bare literal would stop at the
  // NUL. Four bytes go in, and three come back without the break.
  EXPECT_EQ(Split({std::string("a\0b\n", 4)}), (V{std::string("a\0b", 3)})) << "NUL is content";
  EXPECT_EQ(Split({"open"}, 64, false), V{}) << "an open line waits for its break";
}

TEST(LineSplitterTest, ALineLongerThanItHoldsComesInPieces) {
  using V = std::vector<std::string>;
  // With a bound of 4, the first feed's 5 bytes are past it and leave at once as an open piece.
  // Then 678 is held, 9 makes it 6789, and the break releases that as the closing piece. The next
  // line starts afresh and comes out whole.
  EXPECT_EQ(Split({"12345", "678", "9\nok\n"}, 4), (V{"[12345]", "[6789]|", "ok"}))
      << "held again until past the bound, or the line's end";
  // Here 6789 is exactly 4 bytes, which is not past the bound, and neither a break nor the
  // stream's end follows, so it stays held.
  EXPECT_EQ(Split({"12345", "678", "9"}, 4, false), (V{"[12345]"}));
  // All six bytes have left already when the stream ends, so an empty closing piece is what tells
  // the receiver that the line is over.
  EXPECT_EQ(Split({"123456"}, 4), (V{"[123456]", "[]|"})) << "ended by the stream's end";
  EXPECT_EQ(Split({"1234\n"}, 4), (V{"1234"})) << "as long as it holds: whole";
}

// A row of -1 marks a line without an address; the queue releases it as NoAddress once it reaches
// the front.
TWaitingLine Waiting(std::string text, TSteadyClock::time_point readAt, std::int32_t row) {
  TWaitingLine line;
  line.text = std::move(text);
  line.readAt = readAt;
  line.row = row;
  return line;
}

struct TQueueFixture {
  explicit TQueueFixture(std::size_t budget = 1 << 20) : queue(budget, 1s) {}

  // Renders each released line as its text and a letter for the reason: - for no address, s for
  // settled, t for timed out, and m for the remaining reason, which the budget test brings about.
  // An empty result means that nothing could go yet.
  std::string Take(TSteadyClock::time_point now) {
    std::string out;
    queue.TakeReady(
        now, [&](std::int32_t row) { return settled.count(row) > 0; },
        [&](TWaitingLine&& line, TLineRelease why) {
          const char* tag = why == TLineRelease::NoAddress  ? "-"
                            : why == TLineRelease::Settled  ? "s"
                            : why == TLineRelease::TimedOut ? "t"
                                                            : "m";
          out += line.text + tag + " ";
        });
    return out;
  }

  TPendingLines queue;
  std::set<std::int32_t> settled;
};

TEST(PendingLinesTest, LinesGoOutInInputOrderWhenSettledOrTimedOut) {
  TQueueFixture f;
  const auto t0 = TSteadyClock::now();
  f.queue.Add(Waiting("a", t0, 1));
  f.queue.Add(Waiting("b", t0 + 10ms, -1));
  f.queue.Add(Waiting("c", t0 + 20ms, 2));
  f.queue.Add(Waiting("d", t0 + 30ms, 1));
  EXPECT_EQ(f.Take(t0 + 100ms), "") << "the front waits; the line without an address behind it too";
  EXPECT_EQ(f.queue.NextDeadline(), t0 + 1s);
  f.settled.insert(2);
  EXPECT_EQ(f.Take(t0 + 100ms), "") << "a settled line behind a waiting one waits";
  f.settled.insert(1);
  // Settling row 1 frees the front, and the rest follows in the same call: b needs no answer, c
  // was settled before, and d shares row 1 with a.
  EXPECT_EQ(f.Take(t0 + 100ms), "as b- cs ds ");
  EXPECT_TRUE(f.queue.Empty());
  EXPECT_EQ(f.queue.NextDeadline(), std::nullopt);

  // Rows 7 and 8 are never settled, so only time frees these lines. Each deadline counts from the
  // line's own read time: 0 + 1s for e, 500ms + 1s for f.
  f.queue.Add(Waiting("e", t0, 7));
  f.queue.Add(Waiting("f", t0 + 500ms, 8));
  EXPECT_EQ(f.Take(t0 + 1s - 1ns), "");
  EXPECT_EQ(f.Take(t0 + 1s), "et ") << "its wait is over at read time plus the bound";
  EXPECT_EQ(f.queue.NextDeadline(), t0 + 1500ms);
  EXPECT_EQ(f.Take(t0 + 1500ms), "ft ");
}

TEST(PendingLinesTest, PastTheBudgetTheOldestGoAtOnceAndNoneIsDropped) {
  // A line costs its text plus LineOverhead, so this budget fits exactly three lines of one byte.
  // Of the five added, two must go, although row 1 is not settled and no time has passed.
  TQueueFixture f(3 * (TPendingLines::LineOverhead + 1));
  const auto t0 = TSteadyClock::now();
  for (const char* text : {"a", "b", "c", "d", "e"}) f.queue.Add(Waiting(text, t0, 1));
  EXPECT_EQ(f.Take(t0), "am bm ") << "back within the budget, oldest first";
  EXPECT_EQ(f.queue.Count(), 3u);
  std::string all;
  // TakeAll releases the remaining lines even though the callback calls no row settled. The byte
  // count must then be back at zero, or later lines would be charged for ones already gone.
  f.queue.TakeAll([](std::int32_t) { return false; },
                  [&](TWaitingLine&& line, TLineRelease) { all += line.text; });
  EXPECT_EQ(all, "cde");
  EXPECT_EQ(f.queue.Bytes(), 0u);
}

TEST(FollowRowsTest, OneRowPerAddressAskedOnceUntilItsAnswerExpires) {
  TFollowRows rows(100);
  const auto t0 = TSteadyClock::now();
  const TFollowRows::TFound first = rows.Find("192.0.2.1", t0);
  EXPECT_TRUE(first.unknown);
  // Find alone does not count as asking: the caller sees unknown, starts the query and marks the
  // row, and only from then on are repeated finds told not to ask.
  rows.MarkAsked(first.row);
  EXPECT_FALSE(rows.Find("192.0.2.1", t0).unknown) << "asked already: no second query";
  EXPECT_FALSE(rows.Settled(first.row));
  rows.Settle(first.row, "one.example", t0 + 60s);
  EXPECT_TRUE(rows.Settled(first.row));
  EXPECT_EQ(rows.Name(first.row), "one.example");
  EXPECT_FALSE(rows.Find("192.0.2.1", t0 + 59s).unknown);
  // The moment of expiry already counts as expired: at 59s the answer holds, at 60s it is gone.
  // The old name is cleared but the row number stays, so a number held elsewhere still means this
  // address.
  const TFollowRows::TFound expired = rows.Find("192.0.2.1", t0 + 60s);
  EXPECT_TRUE(expired.unknown) << "its TTL is over: asked again";
  EXPECT_EQ(expired.row, first.row);
  EXPECT_EQ(rows.Name(first.row), "");
  EXPECT_NE(rows.Find("192.0.2.2", t0).row, first.row);
}

TEST(FollowRowsTest, PastTheBoundIdleRowsAreForgottenButNotAskedOrWaitedOnes) {
  TFollowRows rows(3);
  const auto t0 = TSteadyClock::now();
  // Three rows fill the bound, each in another state: asked without an answer, settled with a line
  // waiting on it, and settled with none. The fourth address forces one out, and it must be the
  // last of these, since the other two are still in use.
  const std::int32_t asked = rows.Find("192.0.2.1", t0).row;
  rows.MarkAsked(asked);
  const std::int32_t waited = rows.Find("192.0.2.2", t0).row;
  rows.Settle(waited, "two.example", t0 + 1h);
  rows.AddWaiter(waited);
  const std::int32_t idle = rows.Find("192.0.2.3", t0).row;
  rows.Settle(idle, "three.example", t0 + 1h);
  rows.Find("192.0.2.4", t0);
  EXPECT_EQ(rows.Count(), 3u);
  EXPECT_TRUE(rows.Asked(asked));
  EXPECT_EQ(rows.Name(waited), "two.example");
  // This find adds the address anew, so it comes after the checks on the count and the surviving
  // rows, which it could change.
  EXPECT_TRUE(rows.Find("192.0.2.3", t0).unknown) << "the idle one was forgotten";
}

TEST(DelayRecordTest, PercentilesWithinTheirBucket) {
  TDelayRecord record;
  EXPECT_EQ(record.Percentile(0.5), 0.0);
  // One delay for each millisecond up to 1000 puts the median at 500ms and the 99th percentile at
  // 990ms. A percentile may be off by 4 percent, so 0.48 to 0.52 passes for the median, while the
  // maximum must be exact.
  for (int i = 1; i <= 1000; ++i) record.Add(std::chrono::milliseconds(i));
  EXPECT_NEAR(record.Percentile(0.5), 0.500, 0.500 * 0.04);
  EXPECT_NEAR(record.Percentile(0.99), 0.990, 0.990 * 0.04);
  EXPECT_DOUBLE_EQ(record.Max(), 1.0);
  EXPECT_LE(record.Percentile(1.0), 1.0);
  EXPECT_EQ(record.Count(), 1000u);
}

// The lookups' answers, waited for on the test's thread as the run's loop
// waits for them.
std::vector<TFollowAnswer> AnswersOf(TFollowLookups& lookups, TWakeup& wakeup, std::size_t count) {
  // May return fewer answers than asked for when the wait limit passes, so callers check the size
  // first. It may also return more, because a batch taken from the lookups is kept whole.
  std::vector<TFollowAnswer> answers;
  const auto until = TSteadyClock::now() + test::WaitLimit;
  while (answers.size() < count && TSteadyClock::now() < until) {
    for (TFollowAnswer& answer : lookups.TakeAnswers()) answers.push_back(std::move(answer));
    // The wait is capped at 100ms, so the loop gets back to checking its limit even if no answer
    // stirs the wakeup.
    if (answers.size() < count) wakeup.WaitUntil(TSteadyClock::now() + 100ms);
  }
  return answers;
}

// The text must be a valid address, as the result is dereferenced without a check.
TIpAddress Address(const char* text) { return *ConvertAddress(text); }

TEST(FollowLookupsTest, DnsAnswersComeByRowWithTheirTtlAndVerifyAsksForward) {
  test::TScriptedDns dns;
  TDnsReply named;
  named.kind = TAnswerKind::Found;
  named.name = "one.example";
  named.ttlSeconds = 300;
  dns.Name("192.0.2.1", named);
  TDnsReply liar = named;
  liar.name = "liar.example";
  dns.Name("192.0.2.2", liar);
  // Both names point forward to 192.0.2.1. That confirms one.example, the name of that very
  // address, but not liar.example, which was given for 192.0.2.2.
  TDnsReply back;
  back.kind = TAnswerKind::Found;
  back.addresses = {Address("192.0.2.1")};
  dns.Forward("one.example", TIpAddress::TFamily::V4, back);
  dns.Forward("liar.example", TIpAddress::TFamily::V4, back);
  dns.Silent("192.0.2.9");

  TWakeup wakeup;
  TFollowLookupRequest request;
  request.confirm = true;
  request.makeDnsClient = dns.Factory();
  {
    // The lookups live in a block of their own so that they are gone when LiveClients is checked.
    // The wakeup used by their callback is declared outside the block and outlives them.
    const auto lookups = StartFollowLookups(request, [&] { wakeup.Stir(); });
    lookups->Add(1, Address("192.0.2.1"));
    lookups->Add(2, Address("192.0.2.2"));
    lookups->Add(3, Address("192.0.2.3"));
    lookups->Add(9, Address("192.0.2.9"));
    // Four addresses were added but only three can be answered; waiting for the fourth would use
    // up the whole wait limit.
    std::vector<TFollowAnswer> answers = AnswersOf(*lookups, wakeup, 3);
    ASSERT_EQ(answers.size(), 3u);
    // Answers may arrive in any order. Sorted by row, those for rows 1, 2 and 3 stand at indexes
    // 0, 1 and 2.
    std::sort(answers.begin(), answers.end(),
              [](const TFollowAnswer& a, const TFollowAnswer& b) { return a.row < b.row; });
    EXPECT_EQ(answers[0].outcome, TLookupOutcome::Named);
    EXPECT_EQ(answers[0].name, "one.example");
    EXPECT_EQ(answers[0].ttlSeconds, 300);
    EXPECT_EQ(answers[1].outcome, TLookupOutcome::Rejected) << "its name does not point back";
    EXPECT_EQ(answers[2].outcome, TLookupOutcome::NoName);
    EXPECT_EQ(lookups->InFlight(), 1u) << "the silent one";
  }
  EXPECT_EQ(dns.LiveClients(), 0) << "the client ends with the lookups";
}

TEST(FollowLookupsTest, DnsKeepsAtMostTheLookupsAllowedInFlight) {
  test::TScriptedDns dns;
  dns.AnswersPerWait(1);
  TWakeup wakeup;
  TFollowLookupRequest request;
  request.lookups = 3;
  request.makeDnsClient = dns.Factory();
  const auto lookups = StartFollowLookups(request, [&] { wakeup.Stir(); });
  // Far more lookups are added than the 3 allowed, so 17 or more have to be held back at first,
  // and still each must be answered in the end.
  for (int i = 1; i <= 20; ++i) {
    lookups->Add(i, Address(("192.0.2." + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(AnswersOf(*lookups, wakeup, 20).size(), 20u);
  EXPECT_LE(dns.MaxInFlight(), 3u);
}

TEST(FollowLookupsTest, ThePoolGrowsUpToTheLookupsAllowedAndAnswersEachRow) {
  const auto resolver = std::make_shared<test::TScriptedResolver>();
  resolver->Answer("192.0.2.2", {std::nullopt});
  resolver->Answer("192.0.2.3", {std::nullopt, "", true});
  // Holding the lookups keeps the state still until it has been checked; an answer coming early
  // would bring InFlight below 5.
  resolver->HoldLookups();
  TWakeup wakeup;
  TFollowLookupRequest request;
  request.lookups = 2;
  request.resolver = resolver;
  const auto lookups = StartFollowLookups(request, [&] { wakeup.Stir(); });
  for (int i = 1; i <= 5; ++i) {
    lookups->Add(i, Address(("192.0.2." + std::to_string(i)).c_str()));
  }
  // Two calls under way at once show that the pool has grown to its limit. Both are held, so three
  // rows still wait for a thread, and 2 + 3 gives the 5 below.
  ASSERT_TRUE(resolver->WaitForCalls(2));
  EXPECT_EQ(lookups->InFlight(), 5u) << "asked and not yet answered, waiting ones included";
  resolver->LetAllGo();
  std::vector<TFollowAnswer> answers = AnswersOf(*lookups, wakeup, 5);
  ASSERT_EQ(answers.size(), 5u);
  std::sort(answers.begin(), answers.end(),
            [](const TFollowAnswer& a, const TFollowAnswer& b) { return a.row < b.row; });
  EXPECT_EQ(answers[0].outcome, TLookupOutcome::Named);
  EXPECT_EQ(answers[0].name, "host-1.example");
  EXPECT_EQ(answers[1].outcome, TLookupOutcome::NoName);
  EXPECT_EQ(answers[2].outcome, TLookupOutcome::NoAnswer);
  EXPECT_EQ(resolver->MaxInFlight(), 2) << "no more threads than the lookups allowed";
  EXPECT_EQ(lookups->InFlight(), 0u);
}

}  // namespace
}  // namespace tvk

namespace tvk {
namespace {

// What a reader gave, as text: bytes as they are, "<rotated>", "<cut>",
// "<end>".
class TReaderLog {
 public:
  explicit TReaderLog(std::unique_ptr<TFollowInput> input)
      : reader_(
            std::move(input), [this] { wakeup_.Stir(); }, 1 << 20) {}

  // Waits until the text so far ends with what; false after the wait limit.
  bool WaitFor(const std::string& what) {
    const auto until = TSteadyClock::now() + test::WaitLimit;
    while (TSteadyClock::now() < until) {
      // The whole batch is added before the text is compared, so callers must wait for the last
      // thing the input will give for now. Anything after it in the same batch would hide the
      // match.
      for (const TFollowEvent& event : reader_.Take()) {
        switch (event.kind) {
          case TFollowEvent::TKind::Bytes:
            text_ += event.bytes;
            break;
          case TFollowEvent::TKind::Rotated:
            text_ += "<rotated>";
            break;
          case TFollowEvent::TKind::CutShort:
            text_ += "<cut>";
            break;
          case TFollowEvent::TKind::Ended:
            text_ += "<end>";
            break;
          case TFollowEvent::TKind::Failed:
            // A failure becomes part of the text, so a test that prints Text() shows why its wait
            // was in vain.
            text_ += "<failed " + event.message + ">";
            break;
        }
      }
      if (text_.ends_with(what)) return true;
      wakeup_.WaitUntil(TSteadyClock::now() + 100ms);
    }
    return false;
  }
  const std::string& Text() const { return text_; }
  void Stop() { reader_.Stop(); }

 private:
  TWakeup wakeup_;
  std::string text_;
  // Declared last, so it is built after the wakeup and destroyed before it: the reader's callback
  // stirs the wakeup and must not find it gone.
  TFollowReader reader_;
};

// Each step waits until the reader has caught up before the file changes again; a cut made earlier
// would remove text not yet read. After the cut the file holds the 5 bytes of five and its break,
// against the 40 read before, so it is still seen as shorter even if the reader looks only after
// the append.
TVK_POSIX_TEST(FollowReaderTest, AFileIsFollowedFromItsEndThroughRotationAndCopytruncate,
               "the follow mode is POSIX only")
({
  const test::TTempDir dir;
  const std::string log = dir / "access.log";
  test::WriteFile(log, "before the start\n");
  TReaderLog reader(TFollowInput::File(log, false));
  test::AppendFile(log, "one\n");
  ASSERT_TRUE(reader.WaitFor("one\n")) << reader.Text();
  // logrotate's rename and create: what the writer adds to the old file
  // before the new one appears is read first.
  std::filesystem::rename(log, log + ".1");
  test::AppendFile(log + ".1", "two, late in the old file\n");
  test::WriteFile(log, "three\n");
  ASSERT_TRUE(reader.WaitFor("three\n")) << reader.Text();
  // copytruncate: the same file, shorter than what was read of it.
  test::AppendFile(log, "four, long enough to be cut short\n");
  ASSERT_TRUE(reader.WaitFor("cut short\n")) << reader.Text();
  std::filesystem::resize_file(log, 0);
  test::AppendFile(log, "five\n");
  ASSERT_TRUE(reader.WaitFor("five\n")) << reader.Text();
  EXPECT_EQ(reader.Text(),
            "one\ntwo, late in the old file\n<rotated>three\nfour, long enough to be cut short\n"
            "<cut>five\n");
})

    // An input that plays the rotation's race: the writer adds to the old file
    // between the read that found its end and the look at the name.
    class TRacedRotation : public TFollowInput {
 public:
  TRead Read(char* buffer, std::size_t size) override {
    // Reopen alone moves reading to the new file, so whatever is left in the old one when the
    // reader reopens is lost and would be missing from the test's text.
    std::string& bytes = reopened_ ? newFile_ : oldFile_;
    if (bytes.empty()) return {};
    const std::size_t count = std::min(size, bytes.size());
    bytes.copy(buffer, count);
    bytes.erase(0, count);
    return {count, false};
  }
  void Wait(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
  void Interrupt() override {}
  TChange Check() override {
    if (reopened_) return TChange::None;
    // The reader gets here after a read that found nothing, so this line is new to it. It must
    // read once more after hearing of the rotation and before it calls Reopen.
    oldFile_ = "late in the old file\n";  // written just before the rename
    return TChange::Rotated;
  }
  bool Reopen() override {
    reopened_ = true;
    return true;
  }
  void Rewind() override {}
  std::string Name() const override { return "raced.log"; }

 private:
  std::string oldFile_ = "first\n";
  std::string newFile_ = "new file\n";
  bool reopened_ = false;
};

// A stream whose writer wrote its last line just before the stop: the
// line is there to read only once the reader is told to stop.
class TLastWordsAtTheStop : public TFollowInput {
 public:
  TRead Read(char* buffer, std::size_t size) override {
    std::lock_guard lock(mutex_);
    // Gives nothing before the interrupt and the line just once after it, so a reader that reads
    // until nothing comes will finish.
    if (!interrupted_ || said_) return {};
    said_ = true;
    const std::string last = "last words\n";
    last.copy(buffer, std::min(size, last.size()));
    return {last.size(), false};
  }
  void Wait(std::chrono::milliseconds) override {
    // The time limit is ignored: only Interrupt ends this wait. The condition is tested before
    // sleeping, so an interrupt that came first is not missed.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return interrupted_; });
  }
  void Interrupt() override {
    {
      // The flag is set under the lock, so it cannot change between a waiter's test of it and its
      // going to sleep, which would lose the notification.
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    changed_.notify_all();
  }
  TChange Check() override { return TChange::None; }
  bool Reopen() override { return false; }
  void Rewind() override {}
  std::string Name() const override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
  bool said_ = false;
};

TEST(FollowReaderTest, WhatTheInputHoldsAtTheStopIsStillRead) {
  TReaderLog reader(std::make_unique<TLastWordsAtTheStop>());
  // The stop may come before the reader's first read or during its wait. Either way it must read
  // again after the interrupt, or the text would be just the end mark.
  reader.Stop();
  EXPECT_TRUE(reader.WaitFor("<end>")) << reader.Text();
  EXPECT_EQ(reader.Text(), "last words\n<end>");
}

TEST(FollowReaderTest, ARotatedFileIsReadToItsEndBeforeTheNewOne) {
  TReaderLog reader(std::make_unique<TRacedRotation>());
  EXPECT_TRUE(reader.WaitFor("new file\n")) << reader.Text();
  // The order is the point: the late line stands before the rotation mark, and nothing of the old
  // file comes after it.
  EXPECT_EQ(reader.Text(), "first\nlate in the old file\n<rotated>new file\n");
}

// The line is written before the reader exists, so it can only arrive if the second argument, true
// here, makes reading begin at the file's start.
TVK_POSIX_TEST(FollowReaderTest, FromTheStartAFileIsReadWhole, "the follow mode is POSIX only")
({
  const test::TTempDir dir;
  const std::string log = dir / "access.log";
  test::WriteFile(log, "kept\n");
  TReaderLog reader(TFollowInput::File(log, true));
  EXPECT_TRUE(reader.WaitFor("kept\n")) << reader.Text();
})

}  // namespace
}  // namespace tvk
