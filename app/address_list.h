// The lists of a fleet's three steps. The map step (--addresses-only)
// writes the distinct client addresses of a log, one a line; the resolve
// step (--address-list) reads any number of such lists run together and
// looks each distinct address up once into the cache, optionally writing
// "ADDRESS NAME" lines; the apply step (--offline) is an ordinary run that
// takes its names from that cache alone. Addresses are written as the
// system writes them, so every spelling of one address is one line and
// one cache entry. Main thread.
#pragma once

#include <string>
#include <vector>

#include "log/address_table.h"
#include "log/log_source.h"

namespace tvk {

// The distinct addresses among the table's keys, in order of first
// appearance; keys that are no address are left out.
std::vector<std::string> DistinctAddresses(const TAddressTable& table);

// The text of a list: each address and CR LF.
std::string AddressListText(const std::vector<std::string>& addresses);

// Reads a list from source (named path in messages): one address a line,
// lines ended by LF, CR LF or CR, blank lines and spaces or tabs around an
// address ignored. Returns the distinct addresses in order of first
// appearance. Throws TRunError "Cannot read address list "<full path>"
// line <n>. "<text>" is no address" for any other line, and the source's
// read errors.
std::vector<std::string> ReadAddressList(TLogSource& source, const std::string& path);

// A table with one row per address, each row's value its key, ready for
// the resolution phase.
TAddressTable TableOfAddresses(const std::vector<std::string>& addresses);

// "ADDRESS NAME" and CR LF for each row, "-" for a row without a name.
std::string NamedListText(const TAddressTable& table);

}  // namespace tvk
