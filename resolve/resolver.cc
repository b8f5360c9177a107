#include "resolve/resolver.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/address_limits.h"
#include "resolve/resolver_sockets.h"

namespace tvk {
namespace {

// A DNS name's limits: 253 bytes without its final dot, 63 a label.
constexpr std::size_t MaxNameBytes = 253;
constexpr std::size_t MaxLabelBytes = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One dotted part: decimal, octal after a leading 0, hexadecimal after 0x.
// Nothing for an empty part, a digit outside its base, or a value above 32 bits.
std::optional<std::uint64_t> ParsePart(std::string_view part) {
  if (part.empty() || !IsDigit(part[0])) return std::nullopt;
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

class TStartedLayer {
 public:
  explicit TStartedLayer(TResolverLayer& layer) : layer_(layer), started_(layer.Start()) {}
  ~TStartedLayer() {
    if (started_) layer_.Release();
  }
  TStartedLayer(const TStartedLayer&) = delete;
  TStartedLayer& operator=(const TStartedLayer&) = delete;
  bool Started() const { return started_; }

 private:
  TResolverLayer& layer_;
  const bool started_;
};

}  // namespace

std::optional<TIpAddress> ParseIpv4(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::optional<std::uint64_t> part = ParsePart(text.substr(start, dot - start));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Every part but the last is one byte; the last fills the bytes left.
  const std::size_t lastBytes = 5 - parts.size();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
  }
  if (lastBytes < 4 && parts.back() >> (8 * lastBytes) != 0) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  value |= static_cast<std::uint32_t>(parts.back());
  TIpAddress address;
  for (int i = 0; i < 4; ++i)
    address.bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
  return address;
}

std::optional<TIpAddress> ParseIpv6(std::string_view text) {
  // The system reads up to a NUL; a NUL inside the field must not cut it
  // short. No IPv6 text is longer than an address can be.
  if (text.find('\0') != std::string_view::npos || text.size() > MaxAddressText) {
    return std::nullopt;
  }
  // Every IPv6 text has a colon; a name has none, and is told so without
  // a copy for the system (each name the cache holds is asked).
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  return SystemParseIpv6(std::string(text));
}

std::optional<TIpAddress> SystemParseIpv6(const std::string& terminated) {
  return ParseIpv6BySockets(terminated);
}

std::optional<TIpAddress> ConvertAddress(std::string_view text) {
  if (std::optional<TIpAddress> v4 = ParseIpv4(text)) return v4;
  return ParseIpv6(text);
}

// One label of a name: 1 to 63 bytes of letters, digits, "-" and "_", not
// beginning with "-" (which a command line would take for an option).
bool IsSafeLabel(std::string_view label) {
  if (label.empty() || label.size() > MaxLabelBytes || label.front() == '-') return false;
  for (const char c : label) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !IsDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool IsSafeHostName(std::string_view name) {
  // One final dot (a fully qualified name) is allowed and not counted.
  const std::string_view withoutFinalDot =
      name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (name.size() < 2 || withoutFinalDot.size() > MaxNameBytes) return false;
  for (std::size_t at = 0;;) {
    const std::size_t dot = withoutFinalDot.find('.', at);
    if (!IsSafeLabel(withoutFinalDot.substr(at, dot - at))) return false;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // A fully qualified "10.0.0.1." reads as the address to anyone, so it is
  // one too.
  return !ConvertAddress(name).has_value() && !ConvertAddress(withoutFinalDot).has_value();
}

std::string AddressText(const TIpAddress& address) { return AddressTextBySockets(address); }

bool SameAddress(const TIpAddress& a, const TIpAddress& b) {
  const auto asV6 = [](const TIpAddress& address) {
    if (address.family == TIpAddress::TFamily::V6) return address.bytes;
    std::array<unsigned char, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::copy_n(address.bytes.begin(), 4, mapped.begin() + 12);
    return mapped;
  };
  return asV6(a) == asV6(b);
}

TLookupOutcome ReverseOutcome(TAnswerKind kind, std::string_view name) {
  if (kind == TAnswerKind::NoAnswer) return TLookupOutcome::NoAnswer;
  if (kind == TAnswerKind::NotFound || !IsSafeHostName(name)) return TLookupOutcome::NoName;
  return TLookupOutcome::Named;
}

TLookupOutcome ForwardOutcome(const TIpAddress& address, const std::vector<TIpAddress>& forward,
                              bool unanswered) {
  for (const TIpAddress& back : forward) {
    if (SameAddress(back, address)) return TLookupOutcome::Named;
  }
  return unanswered ? TLookupOutcome::NoAnswer : TLookupOutcome::Rejected;
}

TResolution ResolveAddress(TResolverLayer& layer, const std::string& address, bool confirm) {
  const TStartedLayer started(layer);
  if (!started.Started()) return {address, TLookupOutcome::NotLookedUp};
  const std::optional<TIpAddress> converted = ConvertAddress(address);
  if (!converted) return {address, TLookupOutcome::NotLookedUp};
  const TNameAnswer answer = layer.LookupName(*converted);
  TLookupOutcome outcome = ReverseOutcome(answer.kind, answer.name);
  if (outcome == TLookupOutcome::Named && confirm) {
    const TAddressesAnswer forward = layer.LookupAddresses(answer.name);
    outcome = ForwardOutcome(*converted, forward.addresses, forward.kind == TAnswerKind::NoAnswer);
  }
  if (outcome == TLookupOutcome::Rejected) return {address, outcome, answer.name};
  return {outcome == TLookupOutcome::Named ? answer.name : address, outcome};
}

}  // namespace tvk
