// The DNS client's reading of a server's messages, built here byte by byte
// as a server sends them (and as a broken or hostile one might), and the
// reverse names it asks.
#include "resolve/dns_answer.h"
#include "resolve/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/dns_bytes.h"

namespace tvk {
namespace {

using test::NameData;
using test::Put16;
using test::Put32;
using test::PutName;
using test::TBytes;

constexpr unsigned TypeA = 1;
constexpr unsigned TypeCname = 5;
constexpr unsigned TypeSoa = 6;
constexpr unsigned TypePtr = 12;
constexpr unsigned TypeAaaa = 28;
constexpr unsigned ClassIn = 1;
constexpr unsigned ClassCh = 3;
// FirstDataAt counts on the length of this name: its 22 characters take 24 bytes as labels, since
// each dot becomes a length byte and the first label's length and the root's zero are added.
const std::string Asked = "1.2.0.192.in-addr.arpa";

// One resource record before encoding. The data is already in wire form, and its length is not a
// field here because Bytes takes it from the data. The tests fill the members by position, so
// their order matters.
struct TRecord {
  unsigned type;
  std::uint32_t ttl;
  TBytes data;
  std::string owner = {};  // empty: the question's name, by a compression pointer
  unsigned klass = ClassIn;
};

TRecord Ptr(const std::string& name, std::uint32_t ttl = 7200) {
  return {TypePtr, ttl, NameData(name)};
}

// The minimum has to come last, after the two names and the four other numbers, because a reader
// finds it by its place in the data.
TBytes SoaData(std::uint32_t minimum) {
  TBytes data = NameData("ns.example");
  PutName(data, "hostmaster.example");
  for (const std::uint32_t field : {1u, 3600u, 600u, 86400u}) Put32(data, field);
  Put32(data, minimum);
  return data;
}

// The record's own TTL and the minimum are set apart, so that a test can make either of them the
// smaller one.
TRecord Soa(std::uint32_t ttl, std::uint32_t minimum) { return {TypeSoa, ttl, SoaData(minimum)}; }

// A reply to "<name> <type>" with the rcode and the records of the answer
// and authority sections, as servers write it.
struct TMessage {
  unsigned rcode = 0;
  std::vector<TRecord> answers;
  std::vector<TRecord> authority;
  unsigned type = TypePtr;
  std::string name = Asked;
  unsigned flags = 0x8180;  // a response, recursion desired and available

  // Writes the header, one question and the two record sections. The section counts come from the
  // vectors, so a message is consistent as built; a wrong count or length is made afterwards with
  // Edited.
  TBytes Bytes() const {
    TBytes out;
    Put16(out, 0x1234);
    // The rcode fills the low four bits, which the flags must leave at zero.
    Put16(out, flags | rcode);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(answers.size()));
    Put16(out, static_cast<unsigned>(authority.size()));
    Put16(out, 0);
    PutName(out, name);
    Put16(out, type);
    Put16(out, ClassIn);
    // The sections must follow in the order of their counts in the header, answers before
    // authority.
    for (const auto* section : {&answers, &authority}) {
      for (const TRecord& record : *section) {
        if (record.owner.empty()) {
          // The two top bits mark a compression pointer and the other 14 hold the offset 12, where
          // the question's name starts right after the header.
          Put16(out, 0xC00C);
        } else {
          PutName(out, record.owner);
        }
        Put16(out, record.type);
        Put16(out, record.klass);
        Put32(out, record.ttl);
        Put16(out, static_cast<unsigned>(record.data.size()));
        out.insert(out.end(), record.data.begin(), record.data.end());
      }
    }
    return out;
  }
};

// Overwrites bytes in a copy, so the message passed in can serve several cases. Nothing is
// inserted and the size stays the same; the new bytes must fit between the offset and the end.
TBytes Edited(TBytes bytes, std::size_t at, std::vector<unsigned char> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

using TKind = TAnswerKind;

// A message and what reading it must give. An empty ttl means that the reply must carry none,
// which differs from a TTL of 0. The defaults fit a reverse question that yields no name.
struct TCase {
  const char* note;
  TBytes message;
  TKind kind;
  std::optional<std::int64_t> ttl;
  std::string name = {};
  TDnsQuestion question = TDnsQuestion::Name;
};

// Kind, TTL and name are compared in every case, so a case without a name also shows that none is
// left in the reply.
void Check(const std::vector<TCase>& cases) {
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.note);
    const TDnsReply reply = ReadAnswer(test.question, test.message);
    EXPECT_EQ(reply.kind, test.kind);
    EXPECT_EQ(reply.ttlSeconds, test.ttl);
    EXPECT_EQ(reply.name, test.name);
  }
}

// The offset of the first answer's data in a message of Asked with one
// answer owned by a pointer.
constexpr std::size_t FirstDataAt = 12 + 24 + 4 + 12;

TEST(DnsAnswerTest, WellFormedAnswersGiveTheirNamesAndTtls) {
  // The CNAME leads from the question's name to this one, which then owns the PTR. Its slash is
  // allowed here, as only the name found at the end has to be fit for a host.
  const std::string alias = "1.0/25.2.0.192.in-addr.arpa";
  // The TTL is the least of all records used, even of a PTR whose name is passed over: 60 from
  // "evil example" holds for "z.example", whose own is 90. Byte order puts "B" (0x42) before "a"
  // (0x61).
  Check({
      {"a PTR", TMessage{0, {Ptr("one.example")}}.Bytes(), TKind::Found, 7200, "one.example"},
      {"the least TTL on the way: an RFC 2317 CNAME and its PTR",
       TMessage{
           0, {{TypeCname, 300, NameData(alias)}, {TypePtr, 7200, NameData("one.example"), alias}}}
           .Bytes(),
       TKind::Found, 300, "one.example"},
      {"of two PTRs, the lower in byte order, with the least TTL of the set",
       TMessage{0, {Ptr("first.example", 60), Ptr("second.example", 90)}}.Bytes(), TKind::Found, 60,
       "first.example"},
      {"and so when the server sends them the other way round",
       TMessage{0, {Ptr("second.example", 90), Ptr("first.example", 60)}}.Bytes(), TKind::Found, 60,
       "first.example"},
      {"upper case is lower in byte order",
       TMessage{0, {Ptr("b.example"), Ptr("a.example"), Ptr("B.example")}}.Bytes(), TKind::Found,
       7200, "B.example"},
      {"a name with a space is passed over for a safe one, even one higher in byte order",
       TMessage{0, {Ptr("evil example", 60), Ptr("z.example", 90)}}.Bytes(), TKind::Found, 60,
       "z.example"},
      {"and so is a name that is an address",
       TMessage{0, {Ptr("192.0.2.1"), Ptr("one.example")}}.Bytes(), TKind::Found, 7200,
       "one.example"},
      {"a name with a space alone is no name", TMessage{0, {Ptr("evil example")}}.Bytes(),
       TKind::NotFound, 7200},
      {"a TTL with its top bit set counts as 0",
       TMessage{0, {Ptr("one.example", 0x8000'0000u)}}.Bytes(), TKind::Found, 0, "one.example"},
      {"and so does 2^32-1", TMessage{0, {Ptr("one.example", 0xFFFF'FFFFu)}}.Bytes(), TKind::Found,
       0, "one.example"},
      {"the largest TTL there is", TMessage{0, {Ptr("one.example", 0x7FFF'FFFFu)}}.Bytes(),
       TKind::Found, 0x7FFF'FFFF, "one.example"},
  });
}

TEST(DnsAnswerTest, NxdomainAndNodataAreNoNameWithTheSoasNegativeTtl) {
  // The negative TTL is the smaller of the SOA's own and its minimum: 86400 and 10800 give 10800,
  // 900 and 3600 give 900. The CNAME's 60 does not lower it. With no SOA, a PTR whose name is
  // refused gives its own TTL, but one of another owner gives none.
  Check({
      {"NXDOMAIN: the SOA's minimum", TMessage{3, {}, {Soa(86400, 10800)}}.Bytes(), TKind::NotFound,
       10800},
      {"NODATA: the SOA's own TTL", TMessage{0, {}, {Soa(900, 3600)}}.Bytes(), TKind::NotFound,
       900},
      {"NODATA: a CNAME to nothing",
       TMessage{0, {{TypeCname, 60, NameData("gone.example")}}, {Soa(900, 3600)}}.Bytes(),
       TKind::NotFound, 900},
      {"NODATA: a PTR of another name",
       TMessage{0, {{TypePtr, 60, NameData("x.example"), "9.2.0.192.in-addr.arpa"}}}.Bytes(),
       TKind::NotFound, std::nullopt},
      {"NXDOMAIN without an SOA", TMessage{3}.Bytes(), TKind::NotFound, std::nullopt},
      {"an SOA minimum of 2^32-1 counts as 0", TMessage{3, {}, {Soa(86400, 0xFFFF'FFFFu)}}.Bytes(),
       TKind::NotFound, 0},
      {"an SOA TTL with its top bit set counts as 0",
       TMessage{3, {}, {Soa(0x8000'0001u, 600)}}.Bytes(), TKind::NotFound, 0},
      {"a label that holds a dot: no host name has one",
       TMessage{
           0, {{TypePtr, 500, {12, 'e', 'v', 'i', 'l', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0}}}}
           .Bytes(),
       TKind::NotFound, 500},
  });
  // One label of 12 bytes with the dot inside it. It is spelled out because PutName would split
  // the text at the dot into two labels.
  const TBytes dotted = {12, 'e', 'v', 'i', 'l', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  Check({{"a label that holds a dot is passed over for a name without one",
          TMessage{0, {{TypePtr, 500, dotted}, Ptr("good.example")}}.Bytes(), TKind::Found, 500,
          "good.example"}});
}

// Several PTR records in every order the server may send them, one of them
// twice: the same name every time, and the others after it in byte order,
// for --verify to try in turn.
TEST(DnsAnswerTest, SeveralNamesGiveTheSameNameInAnyOrder) {
  std::vector<std::string> names = {"c.example", "a.example", "b.example", "a.example"};
  // next_permutation stops at the last order, so only a sorted start visits them all: 12 different
  // ones, as two of the four names are equal.
  std::sort(names.begin(), names.end());
  do {
    SCOPED_TRACE(testing::PrintToString(names));
    std::vector<TRecord> records;
    for (const std::string& name : names) records.push_back(Ptr(name));
    const TDnsReply reply = ReadAnswer(TDnsQuestion::Name, TMessage{0, records}.Bytes());
    EXPECT_EQ(reply.kind, TKind::Found);
    EXPECT_EQ(reply.name, "a.example");
    // The repeated "a.example" must not come back here as a name of its own.
    EXPECT_EQ(reply.otherNames, (std::vector<std::string>{"b.example", "c.example"}));
  } while (std::next_permutation(names.begin(), names.end()));
}

TEST(DnsAnswerTest, RcodesOtherThanNoerrorAndNxdomainAreNoAnswer) {
  for (unsigned rcode = 1; rcode < 16; ++rcode) {
    // Rcode 3 is NXDOMAIN, which is a real answer: no such name.
    if (rcode == 3) continue;
    SCOPED_TRACE(rcode);
    // The reply holds a good PTR record, so only the rcode can be what turns it down.
    const TDnsReply reply =
        ReadAnswer(TDnsQuestion::Name, TMessage{rcode, {Ptr("one.example")}}.Bytes());
    EXPECT_EQ(reply.kind, TKind::NoAnswer);
    EXPECT_EQ(reply.name, "");
  }
}

TEST(DnsAnswerTest, MessagesThatDoNotParseAreNoAnswer) {
  const TBytes good = TMessage{0, {Ptr("one.example")}}.Bytes();
  // Seven bytes off the end remove the minimum and three bytes of the number before it, while the
  // record's length still promises them.
  TBytes cut = TMessage{3, {}, {Soa(900, 3600)}}.Bytes();
  cut.resize(cut.size() - 7);
  TBytes beyond = good;
  beyond.resize(beyond.size() - 1);
  // The offsets edited here follow from the layout: 6 is the answer count, 12 + 24 + 4 = 40 the
  // first record's owner, and FirstDataAt - 2 = 50 the length of its data. That length becomes 64
  // where 13 bytes follow. FirstDataAt is 52, so it fits the pointer's low byte and the name
  // points at itself.
  Check({
      {"too short for a header", TBytes{0x12, 0x34, 0x81, 0x80}, TKind::NoAnswer, std::nullopt},
      {"an SOA cut short", cut, TKind::NoAnswer, std::nullopt},
      {"rdlength past the end", Edited(good, FirstDataAt - 2, {0x00, 0x40}), TKind::NoAnswer,
       std::nullopt},
      {"the last byte missing", beyond, TKind::NoAnswer, std::nullopt},
      {"ancount 65535", Edited(good, 6, {0xFF, 0xFF}), TKind::NoAnswer, std::nullopt},
      {"a compression loop in the PTR's name",
       TMessage{0, {{TypePtr, 60, {0xC0, static_cast<unsigned char>(FirstDataAt)}}}}.Bytes(),
       TKind::NoAnswer, std::nullopt},
      {"a pointer to itself as the owner", Edited(good, 12 + 24 + 4, {0xC0, 12 + 24 + 4}),
       TKind::NoAnswer, std::nullopt},
      {"a pointer past the end", Edited(good, 12 + 24 + 4, {0xFF, 0xFF}), TKind::NoAnswer,
       std::nullopt},
      {"a PTR's data longer than its name",
       TMessage{0, {{TypePtr, 60, {3, 'o', 'n', 'e', 0, 0}}}}.Bytes(), TKind::NoAnswer,
       std::nullopt},
      {"a record of class CH",
       TMessage{0, {{TypePtr, 60, NameData("one.example"), "", ClassCh}}}.Bytes(), TKind::NoAnswer,
       std::nullopt},
      {"an A record for a PTR question", TMessage{0, {{TypeA, 60, {192, 0, 2, 1}}}}.Bytes(),
       TKind::NoAnswer, std::nullopt},
      {"the answer to another type", TMessage{0, {Ptr("one.example")}, {}, TypeA}.Bytes(),
       TKind::NoAnswer, std::nullopt},
      {"a query, not a response",
       TMessage{0, {Ptr("one.example")}, {}, TypePtr, Asked, 0x0100}.Bytes(), TKind::NoAnswer,
       std::nullopt},
      {"an A record of 5 bytes",
       TMessage{0, {{TypeA, 60, {1, 2, 3, 4, 5}}}, {}, TypeA, "one.example"}.Bytes(),
       TKind::NoAnswer, std::nullopt, "", TDnsQuestion::V4},
  });
}

TEST(DnsAnswerTest, ForwardAnswersGiveEveryAddressOfTheirType) {
  const TBytes two =
      TMessage{
          0, {{TypeA, 300, {192, 0, 2, 1}}, {TypeA, 200, {192, 0, 2, 2}}}, {}, TypeA, "one.example"}
          .Bytes();
  const TDnsReply v4 = ReadAnswer(TDnsQuestion::V4, two);
  ASSERT_EQ(v4.kind, TKind::Found);
  // The set has one TTL, the smaller of 300 and 200.
  EXPECT_EQ(v4.ttlSeconds, 200);
  ASSERT_EQ(v4.addresses.size(), 2u);
  EXPECT_EQ(AddressText(v4.addresses[1]), "192.0.2.2");
  // Sixteen bytes with only the first two and the last one set make 2001::1.
  TBytes six(16, 0);
  six[0] = 0x20;
  six[1] = 0x01;
  six[15] = 1;
  const TDnsReply v6 = ReadAnswer(
      TDnsQuestion::V6, TMessage{0, {{TypeAaaa, 60, six}}, {}, TypeAaaa, "six.example"}.Bytes());
  ASSERT_EQ(v6.kind, TKind::Found);
  EXPECT_EQ(AddressText(v6.addresses.at(0)), "2001::1");
}

TEST(DnsAnswerTest, TruncatedAnswersAreTold) {
  EXPECT_FALSE(IsTruncated(TMessage{0, {Ptr("one.example")}}.Bytes()));
  // 0x8380 is the usual 0x8180 with the truncation bit 0x0200 added.
  EXPECT_TRUE(IsTruncated(TMessage{0, {}, {}, TypePtr, Asked, 0x8380}.Bytes()));
  // One byte is too short to hold the flags, and that counts as not truncated.
  EXPECT_FALSE(IsTruncated(TBytes{0x12}));
}

TEST(DnsAnswerTest, ReverseNamesOfMappedAddressesAreAskedUnderInAddrArpa) {
  const struct {
    const char* address;
    const char* name;
  } cases[] = {
      {"192.0.2.1", "1.2.0.192.in-addr.arpa"},
      {"::ffff:192.0.2.9", "9.2.0.192.in-addr.arpa"},
      {"::ffff:0.0.0.0", "0.0.0.0.in-addr.arpa"},
      {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      // Neither the old compatible form nor NAT64's is the IPv4 address.
      {"::192.0.2.9", "9.0.2.0.0.0.0.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      {"64:ff9b::192.0.2.9",
       "9.0.2.0.0.0.0.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa"},
      {"::1:ffff:c000:209",
       "9.0.2.0.0.0.0.c.f.f.f.f.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.address);
    EXPECT_EQ(ReverseQueryName(*ConvertAddress(test.address)), test.name);
  }
}

// glibc's bound: no try waits more than 30 s, whatever --timeout and
// --retries make of the doubling.
}  // namespace
}  // namespace tvk
