// The whole log path in memory against a plain rewrite: split, table,
// rewrite with every other row named, written text. No byte may be lost.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/reference_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (tvk::test::RewriteNamingEveryOtherRow(text, 1) != tvk::test::ReferenceRewrite(text)) {
    __builtin_trap();
  }
  return 0;
}
