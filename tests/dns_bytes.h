// DNS messages built byte by byte for the tests, as a server writes them:
// big-endian fields and names as length-prefixed labels (RFC 1035).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvk::test {

using TBytes = std::vector<unsigned char>;

void Put16(TBytes& out, unsigned value);
void Put32(TBytes& out, std::uint32_t value);
// The dotted name as labels, uncompressed, with the root's empty label.
void PutName(TBytes& out, const std::string& dotted);
// The name alone, as a record's data.
TBytes NameData(const std::string& name);

}  // namespace tvk::test
