#include "resolve/lookup_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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
constexpr std::size_t SaveBlockBytes = std::size_t{1} << 20;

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

// A line's fields, split at spaces and tabs; a sixth means too many.
struct TFields {
  std::array<std::string_view, 6> at;
  std::size_t count = 0;
};

TFields SplitFields(std::string_view line) {
  TFields fields;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (fields.count < fields.at.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.at[fields.count++] = line.substr(start, i - start);
  }
  return fields;
}

// Whether the text is an IPv4 address as AddressText writes it: four
// decimal parts of 0 to 255 without leading zeros. Most of a cache's lines
// begin with one, and such a text needs no conversion to be compared.
bool IsPlainIpv4(std::string_view text) {
  std::size_t i = 0;
  for (int part = 1;; ++part) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
    }
    if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return false;
    if (part == 4) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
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

// One entry line, checked in full; its texts are views of the line, but
// for an address written otherwise than AddressText writes it.
struct TParsedLine {
  std::string_view address;
  std::string convertedAddress;  // the address's own text, where the line's differs
  std::int64_t learned = 0;
  std::string_view name;  // empty: no name
  bool verified = false;
  std::optional<std::int64_t> expires;
  // The line is exactly what Save writes for the entry: it may be copied.
  bool asWritten = false;
  // The caller asked for this address (always, when it named none).
  bool wanted = true;

  TLookupCache::TEntry Entry() const { return {learned, std::string(name), verified, expires}; }
};

// Reads the line's address; checks only what it must for an address
// wanted or written as AddressText writes it, and converts the rest.
std::optional<std::string> ParseAddress(std::string_view field, const TLookupCache::TWanted* wanted,
                                        TParsedLine& parsed) {
  if (wanted != nullptr && wanted->contains(field)) {
    parsed.address = field;
    return std::nullopt;
  }
  if (IsPlainIpv4(field)) {
    parsed.address = field;
    parsed.wanted = wanted == nullptr;
    return std::nullopt;
  }
  const std::optional<TIpAddress> address = ConvertAddress(field);
  if (!address) return Wrong(field, "is no address");
  parsed.convertedAddress = AddressText(*address);
  if (parsed.convertedAddress == field) parsed.convertedAddress.clear();
  parsed.address = parsed.convertedAddress.empty() ? field : parsed.convertedAddress;
  parsed.wanted = wanted == nullptr || wanted->contains(parsed.address);
  return std::nullopt;
}

// One entry line into parsed, or what is wrong with it.
std::optional<std::string> ParseEntry(std::string_view line, const TLookupCache::TWanted* wanted,
                                      TParsedLine& parsed) {
  const TFields fields = SplitFields(line);
  if (fields.count < 3) return std::string("an entry has an address, a time and a name, or -");
  if (fields.count > 5) return std::string(OnlyAfterTheName);
  if (auto wrong = ParseAddress(fields.at[0], wanted, parsed)) return wrong;
  const std::optional<std::int64_t> learned = ParseCacheTime(fields.at[1]);
  if (!learned) return Wrong(fields.at[1], "is no time such as 2026-12-22T08:00:00Z");
  parsed.learned = *learned;
  if (fields.at[2] != "-") {
    if (!IsSafeHostName(fields.at[2])) return Wrong(fields.at[2], "is no name safe in a log");
    parsed.name = fields.at[2];
  }
  std::size_t length = fields.count - 1;
  for (std::size_t at = 0; at < fields.count; ++at) length += fields.at[at].size();
  for (std::size_t at = 3; at < fields.count; ++at) {
    const std::string_view field = fields.at[at];
    if (field == "verified" && at == 3 && !parsed.name.empty()) {
      parsed.verified = true;
    } else if (field.starts_with(ExpiresPrefix) && at + 1 == fields.count) {
      const std::optional<std::int64_t> expires =
          ParseCacheTime(field.substr(ExpiresPrefix.size()));
      if (!expires) return Wrong(field, "is no expiry such as expires=2026-12-22T09:00:00Z");
      parsed.expires = expires;
    } else {
      return std::string(OnlyAfterTheName);
    }
  }
  // One space between fields and none around them: the times read only in
  // the one form they are written in, so the line is as Save writes it.
  parsed.asWritten = parsed.convertedAddress.empty() && length == line.size() &&
                     line.find('\t') == std::string_view::npos;
  return std::nullopt;
}

[[noreturn]] void ThrowCacheError(const std::string& path, std::string_view why) {
  std::string message = "Cannot read cache \"";
  message.append(FullPath(path)).append("\". ").append(why);
  throw TRunError(message);
}

// Calls onLine(number, line) for each line of the cache file that may be
// an entry (no comment, no blank line; a CR before the LF taken off), read
// in blocks, once the file is known to be the caller's own regular file:
// its links followed by the output's rules, opened without waiting for a
// FIFO, no larger than a share of the memory the process may have. A cache
// not there yet has no lines.
template <class OnLine>
void ForEachCacheLine(const std::string& path, OnLine&& onLine) {
  std::error_code error;
  const std::string target = FollowLinks(path, error);
  if (error) ThrowCacheError(path, SystemErrorText(error));
  if (!PathState(target)) return;
  TReadableFile file(target, error, true);
  if (error) ThrowCacheError(path, SystemErrorText(error));
  const std::optional<TFileState> state = file.State();
  if (!state || !state->regular) ThrowCacheError(path, "It is not a regular file");
  if (!TrustedForCaller(target)) {
    ThrowCacheError(path, "It belongs to another user, in a folder anyone may write to");
  }
  const std::uint64_t budget = AvailableMemory() / 4;
  const auto tooLarge = [&] {
    ThrowCacheError(path, SystemErrorText(std::make_error_code(std::errc::not_enough_memory)));
  };
  if (state->size > budget) tooLarge();
  std::size_t lineNumber = 0;
  const auto take = [&](std::string_view line) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') return;
    onLine(lineNumber, line);
  };
  // A line that runs on past a block is gathered in pending.
  std::string pending;
  std::vector<char> block(std::size_t{1} << 20);
  std::uint64_t total = 0;
  for (;;) {
    const TReadableFile::TRead read = file.ReadNext(block.data(), block.size());
    if (read.error) ThrowFileError("Cannot read file", path, read.error);
    if (read.got == 0) break;
    total += read.got;
    if (total > budget) tooLarge();
    const std::string_view data(block.data(), read.got);
    std::size_t at = 0;
    if (!pending.empty()) {
      at = std::min(data.find('\n'), data.size());
      pending.append(data.substr(0, at));
      if (at == data.size()) continue;
      take(pending);
      pending.clear();
      ++at;
    }
    for (;;) {
      const std::size_t end = data.find('\n', at);
      if (end == std::string_view::npos) break;
      take(data.substr(at, end - at));
      at = end + 1;
    }
    pending.assign(data.substr(at));
  }
  if (!pending.empty()) take(pending);
}

[[noreturn]] void ThrowLineError(const std::string& path, std::size_t lineNumber,
                                 std::string_view wrong) {
  std::string message = "Cannot read cache \"";
  message.append(FullPath(path)).append("\" line ").append(std::to_string(lineNumber));
  message.append(". ").append(wrong);
  throw TRunError(message);
}

// The entry's line as Save writes it, LF included.
void AppendEntryLine(std::string& text, std::string_view address,
                     const TLookupCache::TEntry& entry) {
  text.append(address).append(" ").append(CacheTimeText(entry.learned)).append(" ");
  text.append(entry.name.empty() ? "-" : entry.name);
  if (entry.verified) text.append(" verified");
  if (entry.expires) text.append(" ").append(ExpiresPrefix).append(CacheTimeText(*entry.expires));
  text.append("\n");
}

// Whether the entry learned meanwhile replaces the one there was (the newer
// one wins; one from a clock that was wrong, far later, loses too).
bool Replaces(const TLookupCache::TEntry& newer, const TLookupCache::TEntry& old) {
  return old.learned <= newer.learned || FromTheFuture(old, newer.learned);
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

TLookupCache TLookupCache::Load(const std::string& path, const TWanted* wanted) {
  TLookupCache cache;
  ForEachCacheLine(path, [&](std::size_t lineNumber, std::string_view line) {
    TParsedLine parsed;
    if (const auto wrong = ParseEntry(line, wanted, parsed))
      ThrowLineError(path, lineNumber, *wrong);
    if (parsed.wanted) cache.Learn(std::string(parsed.address), parsed.Entry());
  });
  cache.learned_ = 0;
  return cache;
}

TLookupCache TLookupCache::LoadExisting(const std::string& path, const TWanted* wanted) {
  std::error_code error;
  const std::string target = FollowLinks(path, error);
  if (!error && !PathState(target)) {
    ThrowCacheError(path,
                    SystemErrorText(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return Load(path, wanted);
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
  if (!added && Replaces(entry, found->second)) found->second = entry;
}

void TLookupCache::PrepareToSave(const std::string& path) {
  TFileLock::Prepare(LockPathFor(path));
  const TOutputFile probe(path, SystemOutputCalls(), PrivateFileMode);
}

// The file's entries and this cache's, merged in one pass over a file in
// the order Save writes (each address once, ascending) into the new file
// (what is left of it in text); false for a file in any other order, once
// the whole file is read and checked. Entries kept from the
// file are copied as they are where they are written as Save would write
// them.
bool TLookupCache::MergeSorted(const std::string& path, std::int64_t now, const TCacheRules& rules,
                               TOutputFile& file, std::string& text) {
  // The text goes to the file a block at a time: a large cache is never
  // held whole.
  const auto spill = [&] {
    if (text.size() < SaveBlockBytes) return;
    file.Write(text);
    text.clear();
  };
  auto mine = entries_.begin();
  const auto keepMine = [&](auto until) {
    for (; mine != entries_.end() && until(mine->first); ++mine) {
      if (WorthKeeping(mine->second, now, rules)) AppendEntryLine(text, mine->first, mine->second);
    }
  };
  std::string previous;
  bool sorted = true;
  ForEachCacheLine(path, [&](std::size_t lineNumber, std::string_view line) {
    TParsedLine parsed;
    if (const auto wrong = ParseEntry(line, nullptr, parsed))
      ThrowLineError(path, lineNumber, *wrong);
    if (!sorted) return;
    spill();
    if (!previous.empty() && parsed.address <= previous) {
      sorted = false;
      return;
    }
    previous.assign(parsed.address);
    keepMine([&](const std::string& address) { return address < parsed.address; });
    if (mine != entries_.end() && mine->first == parsed.address) {
      TEntry theirs = parsed.Entry();
      if (!Replaces(mine->second, theirs)) mine->second = std::move(theirs);
      if (WorthKeeping(mine->second, now, rules)) AppendEntryLine(text, mine->first, mine->second);
      ++mine;
      return;
    }
    const TEntry theirs = parsed.Entry();
    if (!WorthKeeping(theirs, now, rules)) return;
    if (parsed.asWritten) {
      text.append(line).append("\n");
    } else {
      AppendEntryLine(text, parsed.address, theirs);
    }
  });
  if (!sorted) return false;
  keepMine([](const std::string&) { return true; });
  return true;
}

void TLookupCache::Save(const std::string& path, std::int64_t now, const TCacheRules& rules,
                        const TCacheSaveHooks& hooks) {
  if (learned_ == 0) return;
  const TFileLock lock(LockPathFor(path), {hooks.lockWait, hooks.onWait});
  std::optional<TOutputFile> file(std::in_place, path, SystemOutputCalls(), PrivateFileMode);
  std::string text(Header);
  if (!MergeSorted(path, now, rules, *file, text)) {
    // Begun again, on a new temporary file: the one begun is removed.
    file.emplace(path, SystemOutputCalls(), PrivateFileMode);
    text = Header;
    TLookupCache merged = Load(path);
    for (const auto& [address, entry] : entries_) merged.Learn(address, entry);
    for (const auto& [address, entry] : merged.entries_) {
      if (WorthKeeping(entry, now, rules)) AppendEntryLine(text, address, entry);
    }
    entries_ = std::move(merged.entries_);
  }
  file->Write(text);
  if (hooks.whileLocked) hooks.whileLocked();
  file->Commit();
  learned_ = 0;
}

}  // namespace tvk
