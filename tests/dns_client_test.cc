// The bound on one try's wait that every DNS client keeps.
#include "resolve/dns_client.h"

#include <gtest/gtest.h>

#include <string>

namespace tvk {
namespace {

using namespace std::chrono_literals;

// The wait doubles with each round until the bound cuts it: 100 ms gives 25.6 s in round 8, and
// 51.2 s in round 9 becomes 30 s. Round 1000 would overflow if the doubling ran on past the bound.
TEST(DnsClientTest, OneTryWaitsAtMostThirtySeconds) {
  const struct {
    std::chrono::milliseconds first;
    int round;
    std::chrono::milliseconds wait;
  } cases[] = {
      {100ms, 0, 100ms}, {100ms, 6, 6400ms}, {100ms, 8, 25600ms}, {100ms, 9, 30s},
      {100ms, 10, 30s},  {5s, 2, 20s},       {5s, 3, 30s},        {60s, 0, 30s},
      {60s, 10, 30s},    {29999ms, 1, 30s},  {1s, 1000, 30s},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.first.count()) + " ms, round " + std::to_string(test.round));
    EXPECT_EQ(DnsTryWait(test.first, test.round), test.wait);
  }
}

}  // namespace
}  // namespace tvk
