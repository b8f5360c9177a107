#include "resolve/lookup_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "base/file_lock.h"
#include "base/file_system.h"
#include "base/memory_limits.h"
#include "base/output_file.h"
#include "base/run_error.h"
#include "resolve/resolver.h"

namespace tvk {
namespace {

constexpr std::int64_t SecondsADay = 24 * 60 * 60;
constexpr std::int64_t ClockSkewSeconds = SecondsADay;
constexpr std::string_view LockSuffix = ".lock";
constexpr std::string_view Header =
    "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> [verified]"
    " [expires=<UTC>]\n";
constexpr std::string_view ExpiresPrefix = "expires=";

// How long after it was learned an entry counts: the days rule (a seventh
// of it for "no name"), or the answer's own TTL where it gave one, which
// was bounded by the days when it was learned and is again now.
std::int64_t FreshFor(const TLookupCache::TEntry& entry, const TCacheRules& rules) {
  const std::int64_t forNames = std::int64_t{rules.days} * SecondsADay;
  if (entry.expires) return std::clamp<std::int64_t>(*entry.expires - entry.learned, 0, forNames);
  return entry.name.empty() ? forNames / 7 : forNames;
}

// An entry dated later than now by more than a clock's likely error was
// written by a clock that was wrong: it is stale, and no longer kept.
bool FromTheFuture(const TLookupCache::TEntry& entry, std::int64_t now) {
  return entry.learned > now + ClockSkewSeconds;
}

bool WorthKeeping(const TLookupCache::TEntry& entry, std::int64_t now, const TCacheRules& rules) {
  return !FromTheFuture(entry, now) && now - entry.learned <= 4 * FreshFor(entry, rules);
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// "text" followed by what is wrong with it; built by appending, which keeps
// GCC 12's false -Wrestrict alarm on chained string + away.
std::string Wrong(std::string_view text, std::string_view what) {
  std::string message = "\"";
  message.append(QuotedForMessage(text)).append("\" ").append(what);
  return message;
}

constexpr std::string_view OnlyAfterTheName =
    "only \"verified\" and then \"expires=<time>\" may follow the name";

struct TParsed {
  std::string address;
  TLookupCache::TEntry entry;
};

// One entry line, or what is wrong with it.
std::variant<TParsed, std::string> ParseEntry(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 3) return std::string("an entry has an address, a time and a name, or -");
  if (fields.size() > 5) return std::string(OnlyAfterTheName);
  const std::optional<TIpAddress> address = ConvertAddress(fields[0]);
  if (!address) return Wrong(fields[0], "is no address");
  const std::optional<std::int64_t> learned = ParseCacheTime(fields[1]);
  if (!learned) return Wrong(fields[1], "is no time such as 2026-12-22T08:00:00Z");
  TParsed parsed{AddressText(*address), {*learned, "", false, std::nullopt}};
  if (fields[2] != "-") {
    if (!IsSafeHostName(fields[2])) return Wrong(fields[2], "is no name safe in a log");
    parsed.entry.name = fields[2];
  }
  for (std::size_t at = 3; at < fields.size(); ++at) {
    const std::string_view field = fields[at];
    if (field == "verified" && at == 3 && !parsed.entry.name.empty()) {
      parsed.entry.verified = true;
    } else if (field.starts_with(ExpiresPrefix) && at + 1 == fields.size()) {
      const std::optional<std::int64_t> expires =
          ParseCacheTime(field.substr(ExpiresPrefix.size()));
      if (!expires) return Wrong(field, "is no expiry such as expires=2026-12-22T09:00:00Z");
      parsed.entry.expires = expires;
    } else {
      return std::string(OnlyAfterTheName);
    }
  }
  return parsed;
}

[[noreturn]] void ThrowCacheError(const std::string& path, std::string_view why) {
  std::string message = "Cannot read cache \"";
  message.append(FullPath(path)).append("\". ").append(why);
  throw TRunError(message);
}

// The cache file's text, read as it is (a cache is plain text), once it is
// known to be the caller's own regular file: its links followed by the
// output's rules, opened without waiting for a FIFO, no larger than a share
// of the memory the process may have. Empty for a cache not there yet.
std::string ReadCacheFile(const std::string& path) {
  std::error_code error;
  const std::string target = FollowLinks(path, error);
  if (error) ThrowCacheError(path, SystemErrorText(error));
  if (!PathState(target)) return {};
  TReadableFile file(target, error, true);
  if (error) ThrowCacheError(path, SystemErrorText(error));
  const std::optional<TFileState> state = file.State();
  if (!state || !state->regular) ThrowCacheError(path, "It is not a regular file");
  if (!TrustedForCaller(target)) {
    ThrowCacheError(path, "It belongs to another user, in a folder anyone may write to");
  }
  const std::uint64_t budget = AvailableMemory() / 4;
  if (state->size > budget)
    ThrowCacheError(path, SystemErrorText(std::make_error_code(std::errc::not_enough_memory)));
  std::string text;
  std::vector<char> chunk(std::size_t{1} << 20);
  for (;;) {
    const TReadableFile::TRead read = file.ReadNext(chunk.data(), chunk.size());
    if (read.error) ThrowFileError("Cannot read file", path, read.error);
    if (read.got == 0) return text;
    if (text.size() + read.got > budget) {
      ThrowCacheError(path, SystemErrorText(std::make_error_code(std::errc::not_enough_memory)));
    }
    text.append(chunk.data(), read.got);
  }
}

// Where the lock of the cache at path is: "<path>.lock", or where that name
// is too long for its folder, ".<hash of the name>.lock" beside it, as the
// temporary files are named.
std::string LockPathFor(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  const std::string name = file.filename().string();
  if (name.size() + LockSuffix.size() <= NameLimit(folder)) return path + std::string(LockSuffix);
  std::string lockName = ".";
  lockName.append(HashedName(name)).append(LockSuffix);
  return (std::filesystem::path(folder) / lockName).string();
}

}  // namespace

std::string CacheTimeText(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<std::int64_t> ParseCacheTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ and nothing else.
  constexpr std::string_view Shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != Shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < Shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (Shape[i] == 'd' ? !digit : text[i] != Shape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_seconds time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return time.time_since_epoch().count();
}

TLookupCache TLookupCache::Load(const std::string& path) {
  TLookupCache cache;
  const std::string content = ReadCacheFile(path);
  const std::string_view text(content);
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    auto parsed = ParseEntry(line);
    if (const std::string* wrong = std::get_if<std::string>(&parsed)) {
      throw TRunError("Cannot read cache \"" + FullPath(path) + "\" line " +
                      std::to_string(lineNumber) + ". " + *wrong);
    }
    TParsed& entry = std::get<TParsed>(parsed);
    cache.Learn(entry.address, entry.entry);
  }
  cache.learned_ = 0;
  return cache;
}

TLookupCache TLookupCache::LoadExisting(const std::string& path) {
  std::error_code error;
  const std::string target = FollowLinks(path, error);
  if (!error && !PathState(target)) {
    ThrowCacheError(path,
                    SystemErrorText(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return Load(path);
}

const TLookupCache::TEntry* TLookupCache::Known(const std::string& address,
                                                const TCacheRules& rules) const {
  const auto found = entries_.find(address);
  if (found == entries_.end()) return nullptr;
  const TEntry& entry = found->second;
  if (rules.confirmedOnly && !entry.name.empty() && !entry.verified) return nullptr;
  return &entry;
}

const TLookupCache::TEntry* TLookupCache::Fresh(const std::string& address, std::int64_t now,
                                                const TCacheRules& rules) const {
  const auto found = entries_.find(address);
  if (found == entries_.end()) return nullptr;
  const TEntry& entry = found->second;
  if (FromTheFuture(entry, now) || now - entry.learned >= FreshFor(entry, rules)) return nullptr;
  if (rules.confirmedOnly && !entry.name.empty() && !entry.verified) return nullptr;
  return &entry;
}

// An entry from a clock that was wrong (far later than this one) loses too.
void TLookupCache::Learn(const std::string& address, const TEntry& entry) {
  ++learned_;
  const auto [found, added] = entries_.try_emplace(address, entry);
  if (!added &&
      (found->second.learned <= entry.learned || FromTheFuture(found->second, entry.learned))) {
    found->second = entry;
  }
}

void TLookupCache::PrepareToSave(const std::string& path) {
  TFileLock::Prepare(LockPathFor(path));
  const TOutputFile probe(path, SystemOutputCalls(), PrivateFileMode);
}

void TLookupCache::Save(const std::string& path, std::int64_t now, const TCacheRules& rules,
                        const TCacheSaveHooks& hooks) {
  if (learned_ == 0) return;
  const TFileLock lock(LockPathFor(path), {hooks.lockWait, hooks.onWait});
  const std::function<void()>& whileLocked = hooks.whileLocked;
  TLookupCache merged = Load(path);
  if (whileLocked) whileLocked();
  for (const auto& [address, entry] : entries_) merged.Learn(address, entry);
  std::string text(Header);
  for (const auto& [address, entry] : merged.entries_) {
    if (!WorthKeeping(entry, now, rules)) continue;
    text.append(address).append(" ").append(CacheTimeText(entry.learned)).append(" ");
    text.append(entry.name.empty() ? "-" : entry.name);
    if (entry.verified) text.append(" verified");
    if (entry.expires) text.append(" ").append(ExpiresPrefix).append(CacheTimeText(*entry.expires));
    text.append("\n");
  }
  TOutputFile file(path, SystemOutputCalls(), PrivateFileMode);
  file.Write(text);
  file.Commit();
  entries_ = std::move(merged.entries_);
  learned_ = 0;
}

}  // namespace tvk
