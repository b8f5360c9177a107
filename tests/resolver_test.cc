/*
 * Checks by tables of cases how a field becomes address bytes and which host names are accepted,
 * then how ResolveAddress combines conversion, lookup and the optional forward check. Small
 * helpers turn addresses and outcomes into text, so that one string comparison covers a whole
 * result and a failure prints readably. The lookup test scripts its resolver first, resolves each
 * field without and with confirmation, and counts the calls last. The final test asks the system
 * resolver itself, inside a private system with its own hosts file.
 */
#include "resolve/resolver.h"

#include <gtest/gtest.h>

#include "posix_test.h"
#include "tests/scripted_resolver.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using namespace std::string_literals;

std::string Describe(const std::optional<TIpAddress>& address) {
  if (!address) return "none";
  std::string text = address->family == TIpAddress::TFamily::V4 ? "v4" : "v6";
  // A V4 address is described by its first four bytes alone, so these tests say nothing about the
  // other twelve.
  const std::size_t bytes = address->family == TIpAddress::TFamily::V4 ? 4 : 16;
  for (std::size_t i = 0; i < bytes; ++i)
    text.append(" ").append(std::to_string(address->bytes[i]));
  return text;
}

TEST(ResolverTest, ConvertsWholeFieldsInTheClassicAndIpv6Forms) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"192.0.2.7", "v4 192 0 2 7"},
      {"010.0.0.1", "v4 8 0 0 1"},
      {"0x7f.1", "v4 127 0 0 1"},
      {"127.1", "v4 127 0 0 1"},
      {"10.1.2", "v4 10 1 0 2"},
      {"1.2.65535", "v4 1 2 255 255"},
      {"1.16777215", "v4 1 255 255 255"},
      {"3232235777", "v4 192 168 1 1"},
      {"0XC0a80101", "v4 192 168 1 1"},
      {"017700000001", "v4 127 0 0 1"},
      {"255.255.255.255", "v4 255 255 255 255"},
      {"4294967295", "v4 255 255 255 255"},
      {"0", "v4 0 0 0 0"},
      {"::1", "v6 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"},
      {"2001:db8::1", "v6 32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 1"},
      {"::ffff:192.0.2.1", "v6 0 0 0 0 0 0 0 0 0 0 255 255 192 0 2 1"},
      {"", "none"},
      {"1.2.3.4.5", "none"},
      {"256.1.1.1", "none"},
      {"1.2.3.256", "none"},
      {"1.2.65536", "none"},
      {"1.16777216", "none"},
      {"4294967296", "none"},
      {"08.1.1.1", "none"},
      {"0x", "none"},
      {"0x1g", "none"},
      {"1..2", "none"},
      {"1.2.3.", "none"},
      {".1.2.3", "none"},
      {"10.0.0.1\tx", "none"},
      {"10.0.0.1\t", "none"},
      {"10.0.0.1\n", "none"},
      {" 10.0.0.1", "none"},
      {"+1.2.3.4", "none"},
      {"-1", "none"},
      {"10.0.0.1\0"s, "none"},
      {"host.example", "none"},
      {"2001:db8:2ce:1", "none"},
      {"[::1]", "none"},
      {"fe80::1%eth0", "none"},
      {"2001:db8::1\0junk"s, "none"},
      {"2a03:0000:10ff:f00f:0000:0000:0:8000,", "none"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the one EXPECT line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(ConvertAddress(c.text)), c.expected);
  }
}

// A name must not itself read as an address, not even with a final dot: "0x7f.1." is refused like
// "0x7f". A label may end in a hyphen but not begin with one, and holds at most 63 characters. The
// long cases sit at the limit for the whole name: 63 + 63 + 63 + 61 and three dots make 253, which
// passes, also with a final dot added, while a last label of 62 makes 254 and fails.
TEST(ResolverTest, OnlyNamesSafeInAFirstFieldAreAccepted) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"ok.example", true},
      {"a-b_c.D9", true},
      {"ab", true},
      {"a", false},
      {"", false},
      {"host name", false},
      {"host\r\nx", false},
      {"host\tx", false},
      {"h\xc3\xa9.example", false},
      {"x\"y", false},
      {"a/b", false},
      {"a\0b"s, false},
      {"10.0.0.1", false},
      {"4294967295", false},
      {"0x7f", false},
      {"::1", false},
      {"10.0.0.1.", false},
      {"4294967295.", false},
      {"0x7f.1.", false},
      {"host.example.", true},
      {"10.0.0.1..", false},
      {"--", false},
      {"-x", false},
      {"x.-y", false},
      {"...", false},
      {".example", false},
      {"a..b", false},
      {"a-.b_", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".",
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeHostName(c.name), c.safe);
  }
}

std::string OutcomeName(TLookupOutcome outcome) {
  // There is no default case, so compilers that check switches over enums can warn when a new
  // outcome is not handled here.
  switch (outcome) {
    case TLookupOutcome::NotLookedUp:
      return "not looked up";
    case TLookupOutcome::Named:
      return "named";
    case TLookupOutcome::NoName:
      return "no name";
    case TLookupOutcome::NoAnswer:
      return "no answer";
    case TLookupOutcome::Rejected:
      return "rejected";
    case TLookupOutcome::Unfinished:
      return "unfinished";
  }
  // Reached only by a value that matches none of the cases.
  return "?";
}

std::string Described(const TResolution& resolution) {
  return resolution.text + " (" + OutcomeName(resolution.outcome) + ")";
}

// The result is dereferenced unchecked, so the text must be one that converts.
TIpAddress Address(std::string_view text) { return *ConvertAddress(text); }

TEST(ResolverTest, ResolveAddressTellsNamesFromNoneAndFromNoAnswer) {
  test::TScriptedResolver resolver;
  resolver.Answer("192.0.2.1", {"one.example"});
  // The space makes this name unacceptable, and the expected outcome is "no name" even without
  // confirmation.
  resolver.Answer("192.0.2.2", {"bad name"});
  resolver.Answer("192.0.2.3", {std::nullopt});
  resolver.Answer("192.0.2.4", {.noAnswer = true});
  resolver.Answer("8.0.0.1", {"octal.example"});
  resolver.Answer("2001:db8::1", {"six.example"});
  resolver.Answer("192.0.2.5", {"liar.example"});
  // No forward answer is scripted for this name, so the confirming lookup finds no addresses and
  // the name is rejected.
  resolver.Answer("192.0.2.6", {"gone.example"});
  resolver.Answer("192.0.2.7", {"slow.example"});
  // Forward answers that share the client's last bytes but differ before.
  resolver.Answer("2001:db8::5:6:7:8", {"near.example"});
  resolver.Answer("192.0.2.8", {"mapped.example"});
  // The client's address comes second: one match anywhere in the list confirms the name.
  resolver.Forward("one.example",
                   {TAnswerKind::Found, {Address("198.51.100.1"), Address("192.0.2.1")}});
  resolver.Forward("octal.example", {TAnswerKind::Found, {Address("::ffff:8.0.0.1")}});
  resolver.Forward("six.example", {TAnswerKind::Found, {Address("2001:db8::1")}});
  resolver.Forward("liar.example", {TAnswerKind::Found, {Address("198.51.100.9")}});
  // A forward lookup without an answer proves nothing against the name, so the outcome is "no
  // answer" and not "rejected".
  resolver.Forward("slow.example", {TAnswerKind::NoAnswer, {}});
  resolver.Forward("near.example",
                   {TAnswerKind::Found, {Address("2001:db9::5:6:7:8"), Address("0.7.0.8")}});
  // Both answers end in 192 0 2 8 (c000:208 in hexadecimal), but neither has the ::ffff: prefix of
  // a mapped address, so they must not match.
  resolver.Forward("mapped.example",
                   {TAnswerKind::Found, {Address("::192.0.2.8"), Address("2001:db8::c000:208")}});
  const struct {
    std::string address;
    std::string plain;
    std::string confirmed;
  } cases[] = {
      {"192.0.2.1", "one.example (named)", "one.example (named)"},
      {"192.0.2.2", "192.0.2.2 (no name)", "192.0.2.2 (no name)"},
      {"192.0.2.3", "192.0.2.3 (no name)", "192.0.2.3 (no name)"},
      {"192.0.2.4", "192.0.2.4 (no answer)", "192.0.2.4 (no answer)"},
      {"010.0.0.1", "octal.example (named)", "octal.example (named)"},
      {"2001:db8::1", "six.example (named)", "six.example (named)"},
      {"192.0.2.5", "liar.example (named)", "192.0.2.5 (rejected)"},
      {"192.0.2.6", "gone.example (named)", "192.0.2.6 (rejected)"},
      {"192.0.2.7", "slow.example (named)", "192.0.2.7 (no answer)"},
      {"2001:db8::5:6:7:8", "near.example (named)", "2001:db8::5:6:7:8 (rejected)"},
      {"192.0.2.8", "mapped.example (named)", "192.0.2.8 (rejected)"},
      {"host.example", "host.example (not looked up)", "host.example (not looked up)"},
      {"10.0.0.1\tx", "10.0.0.1\tx (not looked up)", "10.0.0.1\tx (not looked up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Described(ResolveAddress(resolver, c.address)), c.plain);
    EXPECT_EQ(Described(ResolveAddress(resolver, c.address, true)), c.confirmed)
        << "confirmed by a forward lookup";
  }
  // 11 of the 13 fields convert, and each is resolved twice, which makes 22. Forward lookups are
  // not in this count.
  EXPECT_EQ(resolver.Calls().size(), 22u) << "fields that do not convert are never looked up";

  // When the resolver layer does not start, the field must come back as it was, without a single
  // lookup.
  test::TScriptedResolver unstarted;
  unstarted.FailStart();
  EXPECT_EQ(Described(ResolveAddress(unstarted, "192.0.2.1")), "192.0.2.1 (not looked up)");
  EXPECT_TRUE(unstarted.Calls().empty());
}

// A hosts file of the test's own names the addresses, and nothing else is
// asked: no DNS server hears of this.
TVK_POSIX_TEST(ResolverTest, SystemResolverNamesAddressesFromTheHostsFile,
               "private namespaces give the resolver a hosts file of its own")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  const test::TPrivateSystem system{
      .hosts = "127.0.0.1 loopback.tvk-test.example\n::1 six.tvk-test.example\n"};
  const std::string names = test::RunInPrivateSystem(system, [] {
    const std::shared_ptr<TResolverLayer> resolver = SystemResolver();
    return ResolveAddress(*resolver, "127.0.0.1").text + " " +
           ResolveAddress(*resolver, "::1").text + " " +
           ResolveAddress(*resolver, "127.0.0.2").text;
  });
  EXPECT_EQ(names, "loopback.tvk-test.example six.tvk-test.example 127.0.0.2");
});

}  // namespace
}  // namespace tvk
