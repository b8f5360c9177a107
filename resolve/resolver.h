// The resolver layer: turning a client address text into a host name through
// the system resolver, behind standard types only. The system's headers are
// included only in resolver_<platform>.cc and in resolver_sockets.cc, the
// calls both platforms' sockets libraries share. Every function here may be
// called from many lookup threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/ip_address.h"

namespace tvk {

// The classic IPv4 forms a.b.c.d, a.b.c, a.b and a, each part decimal, octal
// with a leading 0 or hexadecimal with 0x, the last part filling the bytes
// left. The whole text must convert: no sign, space or other trailing byte.
std::optional<TIpAddress> ParseIpv4(std::string_view text);
// A textual IPv6 address as the system reads one (2001:db8::1, ::ffff:192.0.2.1).
std::optional<TIpAddress> ParseIpv6(std::string_view text);
// The system's own reading of a NUL-terminated IPv6 text, for ParseIpv6.
std::optional<TIpAddress> SystemParseIpv6(const std::string& terminated);
// Either of the two; nothing for any other text, which is then not looked up.
std::optional<TIpAddress> ConvertAddress(std::string_view text);

// Whether a name may stand in a log's first field: a DNS name of at least 2
// and at most 253 bytes (and one final dot), its labels of 1 to 63 ASCII
// letters, digits, "-" and "_", none beginning with "-", and not itself an
// address, with or without the final dot. The one rule for names from DNS,
// from the hosts file and from the cache alike. A reverse record belongs to whoever owns the
// address; anything else could forge fields, lines or other clients in the
// log.
bool IsSafeHostName(std::string_view name);

// The address as the system writes it (192.0.2.1, 2001:db8::1): one text
// for every way of writing the same address.
std::string AddressText(const TIpAddress& address);

// The same address, an IPv4 one written in IPv6 as ::ffff:a.b.c.d included.
bool SameAddress(const TIpAddress& a, const TIpAddress& b);

// What a lookup needs from the system. Start and Release bracket every single
// lookup; a failed Start skips it. The lookups may throw for a failure worth
// reporting.
class TResolverLayer {
 public:
  virtual ~TResolverLayer() = default;
  virtual bool Start() = 0;
  virtual void Release() = 0;
  // The official host name of the address.
  virtual TNameAnswer LookupName(const TIpAddress& address) = 0;
  // The IPv4 and IPv6 addresses of the name.
  virtual TAddressesAnswer LookupAddresses(const std::string& name) = 0;
};

// The system resolver (getnameinfo and getaddrinfo), safe for concurrent
// callers.
std::shared_ptr<TResolverLayer> SystemResolver();

// How one address's lookup ended.
enum class TLookupOutcome {
  NotLookedUp,  // no address, or the resolver could not be started
  Named,        // a safe name was found (and confirmed, when asked to be)
  NoName,       // definitely none: no record, or one not safe in a log
  NoAnswer,     // no answer: a time-out or a server's failure
  Rejected,     // a name whose own addresses do not include the address
  Unfinished,   // still running when the resolution phase ended
};

// The one rule for what answers come to, for every resolver. A reverse
// answer: NoAnswer, NoName (none, or a name not safe in a log), or Named
// for a safe name, which a confirming lookup must still confirm.
TLookupOutcome ReverseOutcome(TAnswerKind kind, std::string_view name);
// What the forward answers of the name come to for the address: Named when
// one of them gives the address back, else NoAnswer when a query of them
// went unanswered, else Rejected.
TLookupOutcome ForwardOutcome(const TIpAddress& address, const std::vector<TIpAddress>& forward,
                              bool unanswered);

struct TResolution {
  std::string text;  // the name when Named, else the address as given
  TLookupOutcome outcome = TLookupOutcome::NotLookedUp;
  std::string refusedName = {};  // when Rejected: the name the address claimed
};

// Start, convert, look up, release: the address's host name when a safe one
// is found, otherwise the address text itself. With confirm, a name counts
// only if a forward lookup of it gives the address back: anyone who owns
// an address can publish any name for it.
TResolution ResolveAddress(TResolverLayer& layer, const std::string& address, bool confirm = false);

}  // namespace tvk
