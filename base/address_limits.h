// How long a client address can be as text: the one limit the log's table
// and the resolver layer both need. Any thread.
#pragma once

#include <cstddef>

namespace tvk {

// The longest field that can be an address at all (IPv6 text is at most 45
// bytes); a longer one is never looked up, so never copied either.
constexpr std::size_t MaxAddressText = 64;

}  // namespace tvk
