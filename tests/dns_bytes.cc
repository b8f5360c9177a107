/*
 * Encodes numbers and names in DNS wire form by appending to the caller's buffer, so the order of
 * calls is the order of the bytes.
 */
#include "tests/dns_bytes.h"

#include <algorithm>
#include <cstddef>

namespace tvk::test {

void Put16(TBytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void Put32(TBytes& out, std::uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

// "one.example" becomes 3, "one", 7, "example", 0; an empty name gives the zero alone.
void PutName(TBytes& out, const std::string& dotted) {
  std::size_t at = 0;
  while (at < dotted.size()) {
    // After the last dot find returns npos, which min turns into the end of the text.
    const std::size_t dot = std::min(dotted.find('.', at), dotted.size());
    out.push_back(static_cast<unsigned char>(dot - at));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(at),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  out.push_back(0);
}

TBytes NameData(const std::string& name) {
  TBytes data;
  PutName(data, name);
  return data;
}

}  // namespace tvk::test
