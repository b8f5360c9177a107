// Both passes in blocks as small as the first byte says, on as many
// threads as the second says, must give what the plain rewrite gives: lines,
// fields and breaks across block bounds, and lines longer than every block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/reference_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const tvk::TBlockOptions options{2 + std::size_t{data[0]} % 64, 1 + std::size_t{data[1]} % 4};
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (tvk::test::RewriteNamingEveryOtherRow(text, options) != tvk::test::ReferenceRewrite(text)) {
    __builtin_trap();
  }
  return 0;
}
