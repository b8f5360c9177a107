// The resolver layer: turning a client address text into a host name through
// the system resolver, behind standard types only. The system's headers are
// included only in resolver_posix.cc. Every function here may be called from
// many lookup threads at once.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tvk {

struct TIpAddress {
  enum class TFamily { V4, V6 };
  TFamily family = TFamily::V4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<unsigned char, 16> bytes{};
};

// The classic IPv4 forms a.b.c.d, a.b.c, a.b and a, each part decimal, octal
// with a leading 0 or hexadecimal with 0x, the last part filling the bytes
// left. The whole text must convert: no sign, space or other trailing byte.
std::optional<TIpAddress> ParseIpv4(std::string_view text);
// A textual IPv6 address as the system reads one (2001:db8::1, ::ffff:192.0.2.1).
std::optional<TIpAddress> ParseIpv6(std::string_view text);
// Either of the two; nothing for any other text, which is then not looked up.
std::optional<TIpAddress> ConvertAddress(std::string_view text);

// Whether a name may stand in a log's first field: at least 2 bytes of ASCII
// letters, digits, "-", "_" and ".", and not itself an address, with or
// without one final dot. A reverse
// record belongs to whoever owns the address; anything else could forge
// fields, lines or other clients in the log.
bool IsSafeHostName(std::string_view name);

// What a lookup needs from the system. Start and Release bracket every single
// lookup; a failed Start skips it.
class TResolverLayer {
 public:
  virtual ~TResolverLayer() = default;
  virtual bool Start() = 0;
  virtual void Release() = 0;
  // The official host name of the address, or nothing when none is known or
  // the resolver fails. May throw for a failure worth reporting.
  virtual std::optional<std::string> LookupName(const TIpAddress& address) = 0;
};

// The system resolver (getnameinfo), safe for concurrent callers.
std::shared_ptr<TResolverLayer> SystemResolver();

// Start, convert, look up, release: the address's host name when a safe one
// is found, otherwise the address text itself.
std::string ResolveAddress(TResolverLayer& layer, const std::string& address);

}  // namespace tvk
