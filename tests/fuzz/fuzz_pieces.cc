// Both passes in blocks as small as the first byte says, on as many
// threads as the second says, read at offsets or in order as its high bit
// says, must give what the plain rewrite gives: lines, fields and breaks
// across block bounds, and lines longer than every block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/reference_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  tvk::TBlockOptions options;
  options.blockBytes = 2 + std::size_t{data[0]} % 64;
  options.threads = 1 + std::size_t{data[1]} % 4;
  options.readInOrder = data[1] & 0x80;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (tvk::test::RewriteNamingEveryOtherRow(text, options) != tvk::test::ReferenceRewrite(text)) {
    __builtin_trap();
  }
  return 0;
}
