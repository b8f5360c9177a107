// Lookup results kept in a file between runs: for each address, the name
// found (or the verdict that it has none), whether the name was confirmed
// by its forward lookup, when it was learned, and, where DNS said how long
// the answer holds, when it expires. Read before the
// resolution phase and written back after the run, merged under a lock with
// what other runs wrote meanwhile. Main thread.
//
// The file is plain text, one entry a line, fields separated by spaces:
//
//   # any line that begins with "#", and an empty line, is ignored
//   <address> <learned, UTC: 2026-12-22T08:00:00Z> <name, or - for none> [verified]
//       [expires=<UTC time>]
//
// (one line). The address is written as the system writes it (one text for
// every way of writing the same address); "verified" marks a confirmed
// name. An entry with an expiry counts until then, and never longer than
// the days rule allows a name; one without follows the days rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tvk {

class TOutputFile;

// How long entries count: a name for days, "no name" for a seventh of that;
// an entry four times that old is dropped from the file.
constexpr int DefaultCacheDays = 7;

struct TCacheRules {
  int days = DefaultCacheDays;
  // Only confirmed names count (a run with --verify).
  bool confirmedOnly = false;
};

// What a save may be told besides the file.
struct TCacheSaveHooks {
  std::chrono::milliseconds lockWait{std::chrono::seconds(60)};
  // Called once if another run holds the lock.
  std::function<void()> onWait;
  // Runs under the lock once the file is read again and the new one
  // written, before it takes the file's place (tests).
  std::function<void()> whileLocked;
};

class TLookupCache {
 public:
  struct TEntry {
    std::int64_t learned = 0;  // seconds since 1970, UTC
    std::string name;          // empty: the address has no name
    bool verified = false;
    // Seconds since 1970, UTC: when the answer's TTL ends; none: the days
    // rule alone.
    std::optional<std::int64_t> expires;
  };

  // The addresses a run asks about, as AddressText writes them.
  using TWanted = std::unordered_set<std::string_view>;

  // Reads the cache file; a missing file is an empty cache. With wanted,
  // only the entries of those addresses are kept (a run that needs a few of
  // a large cache's entries holds only those); every line is still checked
  // as fully, since a bad line fails the run either way. Throws TRunError
  // "Cannot read cache "<full path>" line <n>. <what is wrong>" for a line
  // that is no entry (its text quoted as messages may show it), "Cannot
  // read cache "<full path>". <why>" for a file that is no regular file, a
  // link another user left in a folder anyone may write to, another user's
  // file in such a folder, or one larger than the memory the run may have,
  // or the read errors of the file. Entries dated more than a day after
  // now are stale: a clock was wrong.
  static TLookupCache Load(const std::string& path, const TWanted* wanted = nullptr);
  // Load for a run that only reads the cache: a missing file is an error
  // ("Cannot read cache "<full path>". No such file or directory"), since
  // such a run has nothing else to take names from. Takes no lock: a save
  // puts a complete file in place by a rename, so a reader sees the file
  // before or after it, never a part.
  static TLookupCache LoadExisting(const std::string& path, const TWanted* wanted = nullptr);

  // The entry to take for the address (as AddressText writes it) instead
  // of a lookup, if it is fresh and counts under the rules.
  const TEntry* Fresh(const std::string& address, std::int64_t now, const TCacheRules& rules) const;

  // The entry for the address whatever its age, if it counts under the
  // rules (with confirmedOnly, a name only if it was confirmed).
  const TEntry* Known(const std::string& address, const TCacheRules& rules) const;

  // Records what a lookup found; a newer entry for the address wins.
  void Learn(const std::string& address, const TEntry& entry);

  // Under a lock on "<path>.lock", reads the file again, keeps what others
  // learned meanwhile (the newer entry wins), drops entries too old to
  // keep, and replaces the file through a temporary file and a rename, as
  // the output log is written. The file is written sorted by address; one
  // read so is merged line by line with this cache's entries, which then
  // hold the winners for their addresses; any other is read whole first,
  // and this cache then holds every entry. Does nothing when nothing was learned since
  // Load: a run answered wholly from the cache leaves the file alone. Throws
  // TRunError like Load and like writing a file ("Cannot create file ..."),
  // or "Cannot lock file ..." when another run holds the lock past the
  // bound. The file and its lock are made for their owner alone (0600)
  // unless they exist with another mode. A lock name too long for the
  // folder is a hash of the cache's name, as the temporary's is.
  void Save(const std::string& path, std::int64_t now, const TCacheRules& rules,
            const TCacheSaveHooks& hooks = {});

  // Throws what saving would where it can be seen before any work: a lock
  // that cannot be made, a folder where no file can be written.
  static void PrepareToSave(const std::string& path);

  std::size_t Size() const { return entries_.size(); }

 private:
  bool MergeSorted(const std::string& path, std::int64_t now, const TCacheRules& rules,
                   TOutputFile& file, std::string& text);

  std::map<std::string, TEntry> entries_;
  std::size_t learned_ = 0;  // entries learned since Load
};

// The time as the cache file writes it, and back; nothing for other text.
std::string CacheTimeText(std::int64_t seconds);
std::optional<std::int64_t> ParseCacheTime(std::string_view text);

}  // namespace tvk
