// A test that needs what only POSIX systems have (see the POSIX twin of
// this file for the form): on Windows it is registered under its name and
// skipped with the reason; its body is dropped uncompiled. CMake picks the
// platform's folder.
#pragma once

#include <gtest/gtest.h>

#define TVK_POSIX_TEST(suite, name, why) \
  TEST(suite, name) { GTEST_SKIP() << "not on Windows: " << why; } TVK_POSIX_TEST_DROPPED
#define TVK_POSIX_TEST_F(fixture, name, why) TVK_POSIX_TEST(fixture, name, why)
#define TVK_POSIX_TEST_DROPPED(...)
