/*
 * Checks IsPrivateAddress against a table: each text is parsed by ConvertAddress, and the result
 * must be classed as the table says.
 */
#include "resolve/address_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace tvk {
namespace {

// Each range's first and last address and its neighbours outside, in both
// families and in the mapped form.
TEST(AddressRangesTest, PrivateRangesAndTheirEdges) {
  const struct {
    const char* address;
    bool isPrivate;
  } cases[] = {
      {"9.255.255.255", false},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.167.255.255", false},
      {"192.168.0.0", true},
      {"192.168.255.255", true},
      {"192.169.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"126.255.255.255", false},
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.0", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"192.0.2.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"::0.0.0.2", false},
      {"fe80::", true},
      {"febf:ffff::1", true},
      {"fec0::", false},
      {"fe7f::", false},
      {"fc00::", true},
      {"fbff::", false},
      {"fdff:ffff::1", true},
      {"fe00::", false},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.16.0.1", true},
      {"::ffff:172.32.0.1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:192.0.2.1", false},
      {"::ffff:0:10.1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<TIpAddress> address = ConvertAddress(c.address);
    // The address is dereferenced next, so a text that fails to parse must end the test here.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(IsPrivateAddress(*address), c.isPrivate);
  }
}

}  // namespace
}  // namespace tvk
