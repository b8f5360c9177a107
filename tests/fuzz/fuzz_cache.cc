// The cache file's parser and merge: any bytes either load, or fail with the
// documented message at a line of the file, the same whether the load keeps
// every entry or only those of some addresses; a load that keeps some holds
// for them what the whole load holds. What loads, saved with one entry
// more and loaded again, loads, holds that entry, holds every other entry
// as it was or not at all (too old to keep), and no more entries than
// before plus it; saved again (now a file in the form a save writes, merged
// line by line) it holds the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_error.h"
#include "resolve/lookup_cache.h"
#include "resolve/resolver.h"

namespace {

// 2026-12-22T08:00:00Z
constexpr std::int64_t Now = 1797926400;

const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/tvk-fuzz-cache-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return folder;
}

std::size_t LinesIn(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines + 1;
}

// The load's failure, or "" for none.
std::string LoadFailure(const std::string& path, const tvk::TLookupCache::TWanted* wanted) {
  try {
    tvk::TLookupCache::Load(path, wanted);
  } catch (const tvk::TRunError& failure) {
    return failure.what();
  }
  return "";
}

// The addresses the text's lines begin with, as AddressText writes them.
std::vector<std::string> AddressesIn(const std::string& text) {
  std::vector<std::string> addresses;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::size_t end = line.find_first_of(" \t", start);
    const auto address = tvk::ConvertAddress(line.substr(start, end - start));
    if (address) addresses.push_back(tvk::AddressText(*address));
  }
  return addresses;
}

bool Same(const tvk::TLookupCache::TEntry* a, const tvk::TLookupCache::TEntry* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->learned == b->learned && a->name == b->name && a->verified == b->verified &&
         a->expires == b->expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/cache";
  std::remove(path.c_str());
  std::ofstream(path, std::ios::binary) << text;
  const std::vector<std::string> addresses = AddressesIn(text);
  // Every other address the text names is wanted, and one it does not.
  std::vector<std::string> wantedTexts = {"192.0.2.254"};
  for (std::size_t at = 0; at < addresses.size(); at += 2) wantedTexts.push_back(addresses[at]);
  const tvk::TLookupCache::TWanted wanted(wantedTexts.begin(), wantedTexts.end());
  const std::string failure = LoadFailure(path, nullptr);
  if (LoadFailure(path, &wanted) != failure) __builtin_trap();
  if (!failure.empty()) {
    const std::string prefix = "Cannot read cache \"" + path + "\" line ";
    if (failure.rfind(prefix, 0) != 0) __builtin_trap();
    const std::size_t line = std::stoul(failure.substr(prefix.size()));
    if (line < 1 || line > LinesIn(text)) __builtin_trap();
    return 0;
  }
  const tvk::TLookupCache whole = tvk::TLookupCache::Load(path);
  const tvk::TLookupCache some = tvk::TLookupCache::Load(path, &wanted);
  if (some.Size() > wanted.size()) __builtin_trap();
  for (const std::string& address : wantedTexts) {
    if (!Same(some.Known(address, {}), whole.Known(address, {}))) __builtin_trap();
  }
  tvk::TLookupCache cache = tvk::TLookupCache::Load(path);
  cache.Learn("192.0.2.255", {Now, "marker.example", true, std::nullopt});
  cache.Save(path, Now, {});
  const tvk::TLookupCache again = tvk::TLookupCache::Load(path);
  const tvk::TLookupCache::TEntry* marker = again.Fresh("192.0.2.255", Now, {7, true});
  // An entry the text dates later than now (a clock a little ahead) wins.
  const tvk::TLookupCache::TEntry* before = whole.Known("192.0.2.255", {});
  const bool markerWins = before == nullptr || before->learned <= Now;
  if (markerWins && (marker == nullptr || marker->name != "marker.example")) __builtin_trap();
  if (again.Size() > whole.Size() + 1) __builtin_trap();
  for (const std::string& address : addresses) {
    if (address == "192.0.2.255") continue;
    const tvk::TLookupCache::TEntry* kept = again.Known(address, {});
    if (kept != nullptr && !Same(kept, whole.Known(address, {}))) __builtin_trap();
  }
  // Saved again from a cache that knew only the marker: the merge of a
  // file in the written form keeps every entry as it is.
  std::remove(path.c_str());
  tvk::TLookupCache late = tvk::TLookupCache::Load(path);
  cache.Learn("192.0.2.255", {Now, "marker.example", true, std::nullopt});
  cache.Save(path, Now, {});
  late.Learn("192.0.2.253", {Now, "late.example", false, std::nullopt});
  late.Save(path, Now, {});
  const tvk::TLookupCache last = tvk::TLookupCache::Load(path);
  const bool lateIsNew = again.Known("192.0.2.253", {}) == nullptr;
  if (last.Size() != again.Size() + (lateIsNew ? 1 : 0)) __builtin_trap();
  for (const std::string& address : addresses) {
    if (address == "192.0.2.253") continue;
    if (!Same(last.Known(address, {}), again.Known(address, {}))) __builtin_trap();
  }
  return 0;
}
