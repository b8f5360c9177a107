#include "base/file_system.h"

#include <gtest/gtest.h>

namespace tvk {
namespace {

// A temporary output and a cache's lock are named after this where their
// own name is too long: every run, of any version and on either platform,
// must come to the same name, or two runs would not meet at one lock.
TEST(FileSystemTest, AHashedNameIsTheSameInEveryRun) {
  const struct {
    std::string_view name;
    std::string_view hashed;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashedName(c.name), c.hashed);
  }
  EXPECT_NE(HashedName(std::string(300, 'x')), HashedName(std::string(300, 'X')));
}

}  // namespace
}  // namespace tvk
