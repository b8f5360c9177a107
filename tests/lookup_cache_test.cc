#include "resolve/lookup_cache.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/file_lock.h"
#include "base/run_error.h"
#include "posix_test.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

constexpr std::int64_t Day = 24 * 60 * 60;
// 2026-12-22T08:00:00Z
constexpr std::int64_t Now = 1797926400;

std::string LoadMessage(const std::string& path) {
  try {
    TLookupCache::Load(path);
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "";
}

TEST(LookupCacheTest, TimesAreWrittenAndReadInOneForm) {
  EXPECT_EQ(CacheTimeText(Now), "2026-12-22T08:00:00Z");
  EXPECT_EQ(CacheTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ParseCacheTime("2026-12-22T08:00:00Z"), Now);
  EXPECT_EQ(ParseCacheTime("2024-02-29T23:59:59Z"), std::optional<std::int64_t>(1709251199));
  for (const char* bad : {"2026-12-22 08:00:00Z", "2026-12-22T08:00:00", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-12-22T24:00:00Z", "2026-12-22T08:60:00Z",
                          "1798531200", "", "2026-12-22T08:00:00Zx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCacheTime(bad).has_value());
  }
}

// What each entry line does to a run that reads it: which addresses it
// answers, and the failure for a line that is no entry.
TEST(LookupCacheTest, EntryLinesAndWhatTheyDo) {
  const std::string fresh = CacheTimeText(Now - 3600);
  const std::string week = CacheTimeText(Now - 8 * Day);
  const struct {
    std::string line;
    std::string address;  // asked for with the default rules, then with --verify
    std::string plain;    // "name", "-" for no name, "" for no fresh entry
    std::string verified;
    std::string failure;  // the reason after "line 2. "
  } cases[] = {
      {"192.0.2.1 " + fresh + " one.example verified", "192.0.2.1", "one.example", "one.example"},
      {"192.0.2.1 " + fresh + " one.example", "192.0.2.1", "one.example", ""},
      {"192.0.2.1 " + fresh + " -", "192.0.2.1", "-", "-"},
      {"192.0.2.1 " + week + " one.example verified", "192.0.2.1", "", ""},
      {"192.0.2.1 " + CacheTimeText(Now - Day - 1) + " -", "192.0.2.1", "", ""},
      {"010.0.0.1 " + fresh + " octal.example", "8.0.0.1", "octal.example", ""},
      {"2001:DB8:0::1\t" + fresh + "  six.example  verified", "2001:db8::1", "six.example",
       "six.example"},
      {"192.0.2.1 " + fresh + " one.example verified\r", "192.0.2.1", "one.example", "one.example"},
      {"host.example " + fresh + " x.example", "", "", "", "\"host.example\" is no address"},
      {"192.0.2.1 yesterday -", "", "", "",
       "\"yesterday\" is no time such as 2026-12-22T08:00:00Z"},
      {"192.0.2.1 " + fresh + " bad\"name", "", "", "", "\"bad\\\"name\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " \x1b]0;PWNED\a\x1b[2J", "", "", "",
       "\"\\e]0;PWNED\\x07\\e[2J\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " a" + std::string(1, '\0') + "b", "", "", "",
       "\"a\\x00b\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " " + std::string(1 << 20, 'x'), "", "", "",
       "\"" + std::string(80, 'x') + "...\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " " + std::string(250, 'x') + ".com", "", "", "",
       "\"" + std::string(80, 'x') + "...\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " --", "", "", "", "\"--\" is no name safe in a log"},
      {"192.0.2.1 " + CacheTimeText(Now + 3600) + " soon.example", "192.0.2.1", "soon.example", ""},
      {"192.0.2.1 " + CacheTimeText(Now + 2 * Day) + " wrong-clock.example verified", "192.0.2.1",
       "", ""},
      {"192.0.2.1 " + fresh + " 10.0.0.1", "", "", "", "\"10.0.0.1\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " - verified", "", "", "",
       "only \"verified\" and then \"expires=<time>\" may follow the name"},
      {"192.0.2.1 " + fresh + " a.example yes", "", "", "",
       "only \"verified\" and then \"expires=<time>\" may follow the name"},
      {"192.0.2.1 " + fresh + " a.example verified more", "", "", "",
       "only \"verified\" and then \"expires=<time>\" may follow the name"},
      {"192.0.2.1 " + fresh, "", "", "", "an entry has an address, a time and a name, or -"},
      // An expiry from the answer's TTL: it rules, within the days a name counts.
      {"192.0.2.1 " + fresh + " ttl.example expires=" + CacheTimeText(Now + 3600), "192.0.2.1",
       "ttl.example", ""},
      {"192.0.2.1 " + fresh + " ttl.example verified expires=" + CacheTimeText(Now + 3600),
       "192.0.2.1", "ttl.example", "ttl.example"},
      {"192.0.2.1 " + CacheTimeText(Now - 2 * 3600) +
           " ttl.example expires=" + CacheTimeText(Now - 3600),
       "192.0.2.1", "", ""},
      {"192.0.2.1 " + CacheTimeText(Now - 3 * Day) + " - expires=" + CacheTimeText(Now + Day),
       "192.0.2.1", "-", "-"},
      {"192.0.2.1 " + week + " long.example expires=" + CacheTimeText(Now + Day), "192.0.2.1", "",
       ""},
      {"192.0.2.1 " + fresh + " a.example expires=soon", "", "", "",
       "\"expires=soon\" is no expiry such as expires=2026-12-22T09:00:00Z"},
      {"192.0.2.1 " + fresh + " a.example expires=" + CacheTimeText(Now) + " verified", "", "", "",
       "only \"verified\" and then \"expires=<time>\" may follow the name"},
  };
  TTempDir dir;
  const std::string path = dir / "cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(path, "# a comment\n" + c.line + "\n\n");
    if (!c.failure.empty()) {
      EXPECT_EQ(LoadMessage(path), "Cannot read cache \"" + path + "\" line 2. " + c.failure);
      continue;
    }
    const TLookupCache cache = TLookupCache::Load(path);
    const auto answer = [&](bool confirmedOnly) -> std::string {
      const TLookupCache::TEntry* entry = cache.Fresh(c.address, Now, {7, confirmedOnly});
      if (entry == nullptr) return "";
      return entry->name.empty() ? "-" : entry->name;
    };
    EXPECT_EQ(answer(false), c.plain);
    EXPECT_EQ(answer(true), c.verified) << "with --verify";
  }
}

// A run that names the addresses it needs keeps only their entries, under
// any spelling of the address, and still reads every other line in full: a
// bad line fails it wherever it is, with its number, in or after the first
// block the file is read in.
TEST(LookupCacheTest, AWantedLoadKeepsOnlyItsEntriesAndChecksEveryLine) {
  const std::string fresh = CacheTimeText(Now - 3600);
  // Lines enough to fill more than one block of the read, each a wanted
  // address or not.
  std::string filler;
  for (int n = 0; n < 20000; ++n) {
    filler += "10.1." + std::to_string(n >> 8) + "." + std::to_string(n & 255) + " " + fresh +
              " host-" + std::to_string(n) + ".a-rather-long-name.example verified\n";
  }
  const std::size_t fillerLines = 20000;
  ASSERT_GT(filler.size(), std::size_t{1} << 20);
  const struct {
    std::string text;
    std::size_t wantedFound;  // of 192.0.2.1, 8.0.0.1, 2001:db8::1, 10.1.0.7
    std::string failure;      // the text after "line "
  } cases[] = {
      {"192.0.2.1 " + fresh + " one.example\n" + filler, 2, ""},
      {"010.0.0.1 " + fresh + " octal.example\n2001:DB8:0::1\t" + fresh + " six.example\r\n", 2,
       ""},
      {filler + "192.0.2.1 " + fresh + " one.example", 2, ""},
      {"192.0.2.1 " + fresh + " one.example\n192.0.2.200 " + fresh + " bad\"name\n", 0,
       "2. \"bad\\\"name\" is no name safe in a log"},
      {"192.0.2.1 " + fresh + " one.example\n192.0.2.200 yesterday -\n", 0,
       "2. \"yesterday\" is no time such as 2026-12-22T08:00:00Z"},
      {"192.0.2.1 " + fresh + " one.example\n192.0.2.256 " + fresh + " -\n", 0,
       "2. \"192.0.2.256\" is no address"},
      {"192.0.2.1 " + fresh + " one.example\n192.0.2.200 " + fresh + " - verified\n", 0,
       "2. only \"verified\" and then \"expires=<time>\" may follow the name"},
      {filler + "192.0.2.200 " + fresh + " a.example expires=soon\n", 0,
       std::to_string(fillerLines + 1) +
           ". \"expires=soon\" is no expiry such as expires=2026-12-22T09:00:00Z"},
      {filler + "# a comment\n\n192.0.2.200 " + fresh + "\n", 0,
       std::to_string(fillerLines + 3) + ". an entry has an address, a time and a name, or -"},
  };
  TTempDir dir;
  const std::string path = dir / "cache";
  const std::vector<std::string> wantedTexts = {"192.0.2.1", "8.0.0.1", "2001:db8::1", "10.1.0.7"};
  const TLookupCache::TWanted wanted(wantedTexts.begin(), wantedTexts.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    WriteFile(path, c.text);
    if (!c.failure.empty()) {
      for (const TLookupCache::TWanted* only :
           {&wanted, static_cast<const TLookupCache::TWanted*>(nullptr)}) {
        try {
          TLookupCache::Load(path, only);
          ADD_FAILURE() << "loaded";
        } catch (const TRunError& failure) {
          EXPECT_EQ(failure.what(), "Cannot read cache \"" + path + "\" line " + c.failure);
        }
      }
      continue;
    }
    const TLookupCache cache = TLookupCache::Load(path, &wanted);
    EXPECT_EQ(cache.Size(), c.wantedFound);
    std::size_t found = 0;
    for (const std::string& address : wantedTexts)
      found += cache.Fresh(address, Now, {}) != nullptr;
    EXPECT_EQ(found, c.wantedFound);
  }
}

// Save rewrites the file in the one form it writes: sorted by address, each
// once, the newer entry winning, the old dropped, comments and other
// spellings gone. A file already in that form is merged line by line; any
// other (written by hand, or by older runs that appended) is read whole
// first; both give the same file.
TEST(LookupCacheTest, SaveWritesOneFormWhateverTheFileWasIn) {
  const std::string fresh = CacheTimeText(Now - 3600);
  const std::string older = CacheTimeText(Now - 7200);
  const std::string ancient = CacheTimeText(Now - 40 * Day);
  const std::string header =
      "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> "
      "[verified] [expires=<UTC>]\n";
  // This run learns 192.0.2.5 (now) and 192.0.2.7 (two hours ago).
  const std::string mine5 = "192.0.2.5 " + CacheTimeText(Now) + " five.example verified\n";
  const std::string mine7 = "192.0.2.7 " + older + " seven.example\n";
  const struct {
    std::string before;
    std::string after;  // without the header
  } cases[] = {
      {"", mine5 + mine7},
      // Sorted: copied line by line around this run's entries.
      {"192.0.2.1 " + fresh + " one.example\n192.0.2.9 " + fresh + " -\n",
       "192.0.2.1 " + fresh + " one.example\n" + mine5 + mine7 + "192.0.2.9 " + fresh + " -\n"},
      // A newer entry in the file wins over this run's older one, an older
      // one loses; entries too old to keep go.
      {"192.0.2.5 " + older + " old-five.example\n192.0.2.6 " + ancient + " gone.example\n" +
           "192.0.2.7 " + fresh + " newer-seven.example expires=" + CacheTimeText(Now + Day) + "\n",
       mine5 + "192.0.2.7 " + fresh + " newer-seven.example expires=" + CacheTimeText(Now + Day) +
           "\n"},
      // Sorted, but spelled otherwise: rewritten in the one form.
      {"# mine\n192.0.2.1\t" + fresh + "  one.example \r\n\n192.0.2.10 " + fresh + " -\n",
       "192.0.2.1 " + fresh + " one.example\n192.0.2.10 " + fresh + " -\n" + mine5 + mine7},
      {"192.0.2.1\t" + fresh + " one.example\n",
       "192.0.2.1 " + fresh + " one.example\n" + mine5 + mine7},
      {"0300.0.2.1 " + fresh + " octal.example\n2001:DB8::1 " + fresh + " six.example\n",
       "192.0.2.1 " + fresh + " octal.example\n" + mine5 + mine7 + "2001:db8::1 " + fresh +
           " six.example\n"},
      // Out of order, and an address twice: the newer of the two stays.
      {"192.0.2.9 " + fresh + " -\n192.0.2.1 " + older + " first.example\n192.0.2.1 " + fresh +
           " second.example\n",
       "192.0.2.1 " + fresh + " second.example\n" + mine5 + mine7 + "192.0.2.9 " + fresh + " -\n"},
      {"192.0.2.1 " + fresh + " second.example\n192.0.2.1 " + older + " first.example\n",
       "192.0.2.1 " + fresh + " second.example\n" + mine5 + mine7},
      {"192.0.2.7 " + fresh + " newer-seven.example\n192.0.2.5 " + fresh + " -\n",
       mine5 + "192.0.2.7 " + fresh + " newer-seven.example\n"},
  };
  TTempDir dir;
  const std::string path = dir / "cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The file as another run left it while this one ran.
    std::filesystem::remove(path);
    TLookupCache cache = TLookupCache::Load(path, nullptr);
    WriteFile(path, c.before);
    cache.Learn("192.0.2.5", {Now, "five.example", true});
    cache.Learn("192.0.2.7", {Now - 7200, "seven.example", false});
    cache.Save(path, Now, {});
    EXPECT_EQ(ReadFile(path), header + c.after);
    // The winners are what the cache holds afterwards.
    const std::string seven = c.after.substr(c.after.find("192.0.2.7 "));
    const TLookupCache::TEntry* entry = cache.Known("192.0.2.7", {});
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(seven.substr(0, seven.find('\n')).find(entry->name), 31u) << entry->name;
  }
}

// The lock is held from the re-read to the rename: a second run that saves
// meanwhile waits, then merges, so neither loses what it learned. The
// second run is started in the first's window and given time to finish;
// only a lock released too early lets it.
TEST(LookupCacheTest, TwoSaversInterleavedKeepBothEntries) {
  TTempDir dir;
  const std::string path = dir / "cache";
  TLookupCache first = TLookupCache::Load(path);
  TLookupCache second = TLookupCache::Load(path);
  first.Learn("192.0.2.1", {Now, "first.example", false});
  second.Learn("192.0.2.2", {Now, "second.example", false});
  std::future<void> secondSaved;
  first.Save(
      path, Now, {}, {.whileLocked = [&] {
        secondSaved = std::async(std::launch::async, [&] { second.Save(path, Now, {}); });
        EXPECT_EQ(secondSaved.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the second saver got past the lock the first one holds";
      }});
  secondSaved.get();
  const TLookupCache both = TLookupCache::Load(path);
  EXPECT_NE(both.Fresh("192.0.2.1", Now, {}), nullptr);
  EXPECT_NE(both.Fresh("192.0.2.2", Now, {}), nullptr);
}

TEST(LookupCacheTest, AMissingFileIsAnEmptyCacheCreatedOnSave) {
  TTempDir dir;
  TLookupCache cache = TLookupCache::Load(dir / "cache");
  EXPECT_EQ(cache.Size(), 0u);
  cache.Learn("192.0.2.1", {Now, "one.example", true});
  cache.Learn("192.0.2.2", {Now, "", false});
  cache.Learn("192.0.2.3", {Now, "ttl.example", true, Now + 7200});
  cache.Learn("192.0.2.4", {Now, "", false, Now + 3600});
  cache.Save(dir / "cache", Now, {});
  EXPECT_EQ(ReadFile(dir / "cache"),
            "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> "
            "[verified] [expires=<UTC>]\n"
            "192.0.2.1 2026-12-22T08:00:00Z one.example verified\n"
            "192.0.2.2 2026-12-22T08:00:00Z -\n"
            "192.0.2.3 2026-12-22T08:00:00Z ttl.example verified expires=2026-12-22T10:00:00Z\n"
            "192.0.2.4 2026-12-22T08:00:00Z - expires=2026-12-22T09:00:00Z\n");
}

// Two runs that share a cache: the second one's save keeps what the first
// saved meanwhile, the newer entry wins, and entries too old are dropped.
TEST(LookupCacheTest, SaveMergesWithWhatOthersSavedAndDropsTheOld) {
  TTempDir dir;
  const std::string path = dir / "cache";
  WriteFile(path, "192.0.2.9 " + CacheTimeText(Now - 29 * Day) + " old.example\n" + "192.0.2.8 " +
                      CacheTimeText(Now - 27 * Day) + " kept.example\n" + "192.0.2.7 " +
                      CacheTimeText(Now - 5 * Day) + " -\n");
  TLookupCache first = TLookupCache::Load(path);
  TLookupCache second = TLookupCache::Load(path);
  first.Learn("192.0.2.1", {Now, "first.example", false});
  first.Learn("192.0.2.3", {Now - 10, "older.example", false});
  second.Learn("192.0.2.2", {Now, "second.example", false});
  second.Learn("192.0.2.3", {Now, "newer.example", false});
  first.Save(path, Now, {});
  second.Save(path, Now, {});
  const std::string saved = ReadFile(path);
  for (const char* kept : {"first.example", "second.example", "newer.example", "kept.example"}) {
    EXPECT_NE(saved.find(kept), std::string::npos) << kept;
  }
  for (const char* dropped : {"older.example", "old.example", "192.0.2.7"}) {
    EXPECT_EQ(saved.find(dropped), std::string::npos) << dropped;
  }
}

// A run that learns nothing leaves the file as it is, unread and unwritten.
TEST(LookupCacheTest, ARunAnsweredFromTheCacheLeavesTheFileAlone) {
  TTempDir dir;
  const std::string path = dir / "cache";
  const std::string old = "# kept as it is\n192.0.2.1 " + CacheTimeText(Now) + " one.example\n";
  WriteFile(path, old);
  TLookupCache::Load(path).Save(path, Now, {});
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"cache"}) << "not even a lock file";
}

// A cache whose lock cannot be taken cannot be written: the run fails and
// the old cache stays as it was; a bad line fails the read and changes nothing.
TEST(LookupCacheTest, ACacheThatCannotBeWrittenOrReadStaysAsItWas) {
  TTempDir dir;
  const std::string path = dir / "cache";
  const std::string old = "192.0.2.1 " + CacheTimeText(Now) + " one.example\n";
  WriteFile(path, old);
  ASSERT_TRUE(std::filesystem::create_directory(path + ".lock"));
  TLookupCache cache = TLookupCache::Load(path);
  cache.Learn("192.0.2.2", {Now, "two.example", false});
  try {
    cache.Save(path, Now, {});
    ADD_FAILURE() << "the save must fail";
  } catch (const TRunError& failure) {
    // The reason is the system's own text (Is a directory, Access is denied).
    EXPECT_EQ(std::string(failure.what()).rfind("Cannot create file \"" + path + ".lock\". ", 0),
              0u)
        << failure.what();
  }
  EXPECT_EQ(ReadFile(path), old);

  WriteFile(path, old + "garbage\n");
  EXPECT_EQ(LoadMessage(path), "Cannot read cache \"" + path +
                                   "\" line 2. an entry has an address, a time and a name, or -");
  EXPECT_EQ(ReadFile(path), old + "garbage\n");
}

// An entry from a clock that was wrong counts for nothing: what this run
// learns replaces it, and one not learned again is dropped on save.
TEST(LookupCacheTest, EntriesFromTheFutureGiveWayAndAreDropped) {
  TTempDir dir;
  const std::string path = dir / "cache";
  const std::string future = CacheTimeText(Now + 400 * Day);
  WriteFile(path, "192.0.2.1 " + future + " frozen.example\n192.0.2.2 " + future + " -\n");
  TLookupCache cache = TLookupCache::Load(path);
  EXPECT_EQ(cache.Fresh("192.0.2.1", Now, {}), nullptr);
  cache.Learn("192.0.2.1", {Now, "one.example", false});
  cache.Save(path, Now, {});
  const TLookupCache saved = TLookupCache::Load(path);
  ASSERT_NE(saved.Fresh("192.0.2.1", Now, {}), nullptr);
  EXPECT_EQ(saved.Fresh("192.0.2.1", Now, {})->name, "one.example");
  EXPECT_EQ(saved.Size(), 1u);
}

// The cache and its lock hold clients' addresses: made for their owner
// alone, unless they exist with another mode, which they keep.
TVK_POSIX_TEST(LookupCacheTest, ANewCacheAndItsLockAreTheOwnersAlone, "POSIX file modes")
({
  TTempDir dir;
  const std::string path = dir / "cache";
  TLookupCache cache = TLookupCache::Load(path);
  cache.Learn("192.0.2.1", {Now, "one.example", false});
  cache.Save(path, Now, {});
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(path + ".lock").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(path, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  cache.Learn("192.0.2.2", {Now, "two.example", false});
  cache.Save(path, Now, {});
  EXPECT_TRUE((std::filesystem::status(path).permissions() & std::filesystem::perms::group_read) !=
              std::filesystem::perms::none)
      << "an existing cache keeps its mode";
});

// Another run holding the lock: this one says once that it waits, and
// gives up after the bound with the cache as it was.
TEST(LookupCacheTest, ALockHeldTooLongFailsTheSaveWithAWord) {
  TTempDir dir;
  const std::string path = dir / "cache";
  WriteFile(path, "");
  TLookupCache cache = TLookupCache::Load(path);
  cache.Learn("192.0.2.1", {Now, "one.example", false});
  const TFileLock other(path + ".lock");
  int waits = 0;
  TCacheSaveHooks hooks;
  hooks.lockWait = std::chrono::milliseconds(300);
  hooks.onWait = [&waits] { ++waits; };
  try {
    cache.Save(path, Now, {}, hooks);
    ADD_FAILURE() << "the save must give up";
  } catch (const TRunError& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Cannot lock file \"" + path + ".lock\". Another run has held it for 0 seconds");
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(ReadFile(path), "");
}

// A cache name as long as its folder takes still has a lock beside it.
TEST(LookupCacheTest, ALongCacheNameGetsAShortLockName) {
  TTempDir dir;
  const std::string path = dir / std::string(253, 'c');
  TLookupCache cache = TLookupCache::Load(path);
  cache.Learn("192.0.2.1", {Now, "one.example", false});
  cache.Save(path, Now, {});
  EXPECT_NE(TLookupCache::Load(path).Fresh("192.0.2.1", Now, {}), nullptr);
  const std::vector<std::string> names = dir.Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".") && names[0].ends_with(".lock") && names[0].size() == 22)
      << names[0];
}

// A cache is read only once it is known to be the caller's own regular
// file: a FIFO does not hang the run, and a link or a file another user
// left in a folder anyone may write to is not read at all.
TVK_POSIX_TEST(LookupCacheTest, ACacheThatIsNoOwnRegularFileIsNotRead,
               "FIFOs, links and sticky folders")
({
  TTempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadMessage(fifo), "Cannot read cache \"" + fifo + "\". It is not a regular file");
  EXPECT_EQ(LoadMessage("/dev/zero"), "Cannot read cache \"/dev/zero\". It is not a regular file");
  if (geteuid() != 0) {
    if (test::UnderCi()) FAIL() << "under CI: needs root to give files to another user";
    GTEST_SKIP() << "needs root to give files to another user";
  }
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  WriteFile(dir / "secret", "api-token=SECRET-1234\n");
  ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
  const std::string link = shared + "/c.txt";
  ASSERT_EQ(symlink((dir / "secret").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadMessage(link), "Cannot read cache \"" + link + "\". Permission denied")
      << "another user's link is not followed, and nothing of the file is shown";
  const std::string planted = shared + "/planted.txt";
  WriteFile(planted, "192.0.2.1 " + CacheTimeText(Now) + " forged.example\n");
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadMessage(planted),
            "Cannot read cache \"" + planted +
                "\". It belongs to another user, in a folder anyone may write to");
  // Nor is its lock followed.
  const std::string lockLink = shared + "/mine.txt.lock";
  ASSERT_EQ(symlink((dir / "victim").c_str(), lockLink.c_str()), 0);
  ASSERT_EQ(lchown(lockLink.c_str(), 65534, 65534), 0);
  TLookupCache cache = TLookupCache::Load(shared + "/mine.txt");
  cache.Learn("192.0.2.1", {Now, "one.example", false});
  try {
    cache.Save(shared + "/mine.txt", Now, {});
    ADD_FAILURE() << "another user's link as the lock must not be followed";
  } catch (const TRunError& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Cannot create file \"" + lockLink + "\". Permission denied");
  }
  EXPECT_FALSE(test::Exists(dir / "victim"));
});

// A full disk under the cache: the message names the cache file and the
// system's reason, and the old cache stays as it was.
TVK_POSIX_TEST(LookupCacheTest, AFullDiskUnderTheCacheIsNamed,
               "a full file system in a private mount namespace")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  TTempDir dir;
  const std::string path = dir / "cache";
  const std::string report =
      test::RunInPrivateSystem({.tmpfsAt = dir.Path(), .tmpfsBytes = 64 << 10}, [&] {
        TLookupCache cache = TLookupCache::Load(path);
        for (int i = 0; i < 4000; ++i) {
          cache.Learn("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                      {Now, "host-" + std::to_string(i) + ".example", false});
        }
        try {
          cache.Save(path, Now, {});
        } catch (const TRunError& failure) {
          return std::string(failure.what()) + (test::Exists(path) ? " | a cache left" : "");
        }
        return std::string("(no failure)");
      });
  EXPECT_EQ(report, "Stream write error in file \"" + path + "\". No space left on device");
});
#ifndef _WIN32

std::string LockMessage(const std::string& path) {
  try {
    const TFileLock lock(path);
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "(no failure)";
}

#endif
// Whatever stands at the lock's name must be a regular file: a FIFO or a
// device is refused, and the run does not wait on it.
TVK_POSIX_TEST(LookupCacheTest, ALockThatIsNoRegularFileIsRefused, "FIFOs and devices")
({
  TTempDir dir;
  const std::string fifo = dir / "fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir / "null.lock";
  const bool madeDevice = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const std::string folder = dir / "folder.lock";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "Cannot lock file \"" + fifo + "\". It is not a regular file"},
      {device, "Cannot lock file \"" + device + "\". It is not a regular file"},
      {folder, "Cannot create file \"" + folder + "\". Is a directory"},
      {dir / "new.lock", "(no failure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == device && !madeDevice) continue;  // no device nodes here
    EXPECT_EQ(LockMessage(c.path), c.message);
  }
});

// A link swapped in at the lock's name between the check of its links and
// the open is not followed: the open refuses a link as its last step. The
// link belongs to another user in a sticky folder, which the check itself
// never follows, so only an open that followed it could reach the victim.
TVK_POSIX_TEST(LookupCacheTest, ALinkSwappedInAsTheLockIsNotFollowed, "links and sticky folders")
({
  if (geteuid() != 0) {
    if (test::UnderCi()) FAIL() << "under CI: needs root to give a link to another user";
    GTEST_SKIP() << "needs root to give a link to another user";
  }
  TTempDir dir;
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string lock = shared + "/cache.lock";
  const std::string victim = dir / "victim";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      WriteFile(shared + "/file.tmp", "");
      std::rename((shared + "/file.tmp").c_str(), lock.c_str());
      if (symlink(victim.c_str(), (shared + "/link.tmp").c_str()) != 0) continue;
      if (lchown((shared + "/link.tmp").c_str(), 65534, 65534) != 0) continue;
      std::rename((shared + "/link.tmp").c_str(), lock.c_str());
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int opened = 0;
  while (std::chrono::steady_clock::now() < until && !test::Exists(victim)) {
    if (LockMessage(lock) == "(no failure)") ++opened;
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(test::Exists(victim)) << "the open followed a link";
  EXPECT_GT(opened, 0) << "the regular file was locked now and then";
});

// Runs that only read the cache take no lock: while one run saves, again
// and again, a reader sees the file as it was before a save or after it,
// never a part of it.
TEST(LookupCacheTest, AReaderDuringSavesSeesWholeFilesOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "a file being read is opened without FILE_SHARE_DELETE there: no save may "
                  "replace it meanwhile";
#endif
  TTempDir dir;
  const std::string path = dir / "cache";
  constexpr int Saves = 40;
  constexpr int PerSave = 500;
  std::atomic<bool> done = false;
  std::future<void> writer = std::async(std::launch::async, [&] {
    TLookupCache cache = TLookupCache::Load(path);
    for (int save = 0; save < Saves; ++save) {
      for (int n = 0; n < PerSave; ++n) {
        const int at = save * PerSave + n;
        cache.Learn("10." + std::to_string(at >> 16) + "." + std::to_string((at >> 8) & 255) + "." +
                        std::to_string(at & 255),
                    {Now, "host-" + std::to_string(at) + ".a-rather-long-name.example", false});
      }
      cache.Save(path, Now, {});
    }
    done = true;
  });
  std::size_t last = 0;
  int reads = 0;
  while (!done || reads == 0) {
    if (!test::Exists(path)) {
      std::this_thread::yield();
      continue;
    }
    const TLookupCache seen = TLookupCache::LoadExisting(path);
    EXPECT_EQ(seen.Size() % PerSave, 0u) << "a save seen in part";
    EXPECT_GE(seen.Size(), last);
    last = seen.Size();
    ++reads;
  }
  writer.get();
  EXPECT_EQ(TLookupCache::Load(path).Size(), std::size_t{Saves * PerSave});
}

}  // namespace
}  // namespace tvk
