#include "resolve/lookup_cache.h"

#include <chrono>
#include <cstdio>
#include <variant>
#include <vector>

#include "base/file_lock.h"
#include "base/file_system.h"
#include "base/output_file.h"
#include "base/run_error.h"
#include "resolve/resolver.h"

namespace tvk {
namespace {

constexpr std::int64_t SecondsADay = 24 * 60 * 60;
constexpr std::string_view Header =
    "# trunnelvaskorp lookup cache: <address> <learned, UTC> <name, or - for none> [verified]\n";

std::int64_t FreshFor(const TLookupCache::TEntry& entry, const TCacheRules& rules) {
  const std::int64_t forNames = std::int64_t{rules.days} * SecondsADay;
  return entry.name.empty() ? forNames / 7 : forNames;
}

bool WorthKeeping(const TLookupCache::TEntry& entry, std::int64_t now, const TCacheRules& rules) {
  return now - entry.learned <= 4 * FreshFor(entry, rules);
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
  message.append(text).append("\" ").append(what);
  return message;
}

struct TParsed {
  std::string address;
  TLookupCache::TEntry entry;
};

// One entry line, or what is wrong with it.
std::variant<TParsed, std::string> ParseEntry(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 3) return std::string("an entry has an address, a time and a name, or -");
  if (fields.size() > 4) return std::string("only \"verified\" may follow the name");
  const std::optional<TIpAddress> address = ConvertAddress(fields[0]);
  if (!address) return Wrong(fields[0], "is no address");
  const std::optional<std::int64_t> learned = ParseCacheTime(fields[1]);
  if (!learned) return Wrong(fields[1], "is no time such as 2026-12-22T08:00:00Z");
  TParsed parsed{AddressText(*address), {*learned, "", false}};
  if (fields[2] != "-") {
    if (!IsSafeHostName(fields[2])) return Wrong(fields[2], "is no name safe in a log");
    parsed.entry.name = fields[2];
  }
  if (fields.size() == 4) {
    if (fields[3] != "verified" || parsed.entry.name.empty()) {
      return std::string("only \"verified\" may follow the name");
    }
    parsed.entry.verified = true;
  }
  return parsed;
}

// The cache file's text, read as it is: a cache is plain text.
std::string ReadCacheFile(const std::string& path) {
  std::error_code error;
  TReadableFile file(path, error);
  if (error) ThrowFileError("Cannot open file", path, error);
  std::string text;
  std::vector<char> chunk(std::size_t{1} << 20);
  for (;;) {
    const TReadableFile::TRead read = file.ReadNext(chunk.data(), chunk.size());
    if (read.error) ThrowFileError("Cannot read file", path, read.error);
    if (read.got == 0) return text;
    text.append(chunk.data(), read.got);
  }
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
  if (!NamesExistingFile(path)) return cache;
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

const TLookupCache::TEntry* TLookupCache::Fresh(const std::string& address, std::int64_t now,
                                                const TCacheRules& rules) const {
  const auto found = entries_.find(address);
  if (found == entries_.end()) return nullptr;
  const TEntry& entry = found->second;
  if (now - entry.learned >= FreshFor(entry, rules)) return nullptr;
  if (rules.confirmedOnly && !entry.name.empty() && !entry.verified) return nullptr;
  return &entry;
}

void TLookupCache::Learn(const std::string& address, const TEntry& entry) {
  ++learned_;
  const auto [found, added] = entries_.try_emplace(address, entry);
  if (!added && found->second.learned <= entry.learned) found->second = entry;
}

void TLookupCache::Save(const std::string& path, std::int64_t now, const TCacheRules& rules,
                        const std::function<void()>& whileLocked) {
  if (learned_ == 0) return;
  const TFileLock lock(path + ".lock");
  TLookupCache merged = Load(path);
  if (whileLocked) whileLocked();
  for (const auto& [address, entry] : entries_) merged.Learn(address, entry);
  std::string text(Header);
  for (const auto& [address, entry] : merged.entries_) {
    if (!WorthKeeping(entry, now, rules)) continue;
    text.append(address).append(" ").append(CacheTimeText(entry.learned)).append(" ");
    text.append(entry.name.empty() ? "-" : entry.name);
    if (entry.verified) text.append(" verified");
    text.append("\n");
  }
  TOutputFile file(path);
  file.Write(text);
  file.Commit();
  entries_ = std::move(merged.entries_);
  learned_ = 0;
}

}  // namespace tvk
