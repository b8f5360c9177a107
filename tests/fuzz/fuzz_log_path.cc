// The whole log path in memory against a plain rewrite: both passes with
// every other row named, in the default blocks on one thread. No byte may
// be lost.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/reference_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tvk::TBlockOptions oneThread;
  oneThread.threads = 1;
  if (tvk::test::RewriteNamingEveryOtherRow(text, oneThread) != tvk::test::ReferenceRewrite(text)) {
    __builtin_trap();
  }
  return 0;
}
