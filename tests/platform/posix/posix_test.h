// A test that needs what only POSIX systems have, written once for both
// platforms as
//   TVK_POSIX_TEST(Suite, Name, "why not on Windows")
//   ({
//     ...
//   })
// Here it is the test as written. The Windows twin of this file registers
// it under the same name, skipped with the reason, and drops its body
// uncompiled. CMake picks the platform's folder.
#pragma once

#include <gtest/gtest.h>

#define TVK_POSIX_TEST(suite, name, why) TEST(suite, name) TVK_POSIX_TEST_BODY
#define TVK_POSIX_TEST_F(fixture, name, why) TEST_F(fixture, name) TVK_POSIX_TEST_BODY
#define TVK_POSIX_TEST_BODY(...) __VA_ARGS__
