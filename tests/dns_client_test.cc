// The DNS client's reading of TTLs, on messages built here as a server
// sends them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resolve/dns_ttl.h"

namespace tvk {
namespace {

using TBytes = std::vector<unsigned char>;

void Put16(TBytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void Put32(TBytes& out, std::uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFF);
}

void PutName(TBytes& out, const std::string& dotted) {
  std::size_t at = 0;
  while (at < dotted.size()) {
    const std::size_t dot = std::min(dotted.find('.', at), dotted.size());
    out.push_back(static_cast<unsigned char>(dot - at));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(at),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  out.push_back(0);
}

struct TRecord {
  unsigned type;
  std::uint32_t ttl;
  TBytes data;
};

// A reply to "1.2.0.192.in-addr.arpa PTR" with the rcode and the records
// of the answer and authority sections; their owner is the question's
// name, by a compression pointer as servers write it.
TBytes Reply(unsigned rcode, const std::vector<TRecord>& answers,
             const std::vector<TRecord>& authority) {
  TBytes out;
  Put16(out, 0x1234);
  Put16(out, 0x8180 | rcode);
  Put16(out, 1);
  Put16(out, static_cast<unsigned>(answers.size()));
  Put16(out, static_cast<unsigned>(authority.size()));
  Put16(out, 0);
  PutName(out, "1.2.0.192.in-addr.arpa");
  Put16(out, 12);
  Put16(out, 1);
  for (const auto* section : {&answers, &authority}) {
    for (const TRecord& record : *section) {
      Put16(out, 0xC00C);
      Put16(out, record.type);
      Put16(out, 1);
      Put32(out, record.ttl);
      Put16(out, static_cast<unsigned>(record.data.size()));
      out.insert(out.end(), record.data.begin(), record.data.end());
    }
  }
  return out;
}

TBytes NameData(const std::string& name) {
  TBytes data;
  PutName(data, name);
  return data;
}

TBytes SoaData(std::uint32_t minimum) {
  TBytes data = NameData("ns.example");
  PutName(data, "hostmaster.example");
  for (const std::uint32_t field : {1u, 3600u, 600u, 86400u}) Put32(data, field);
  Put32(data, minimum);
  return data;
}

constexpr int TypePtr = 12;
constexpr unsigned TypeCname = 5;
constexpr unsigned TypeSoa = 6;

TEST(DnsClientTest, TtlsAreReadFromTheAnswerAndTheNegativeOnesFromTheSoa) {
  EXPECT_EQ(AnswerTtl(Reply(0, {{TypePtr, 7200, NameData("one.example")}}, {}), TypePtr), 7200);
  // The least of the records on the way: a CNAME of RFC 2317 and its PTR.
  EXPECT_EQ(AnswerTtl(Reply(0,
                            {{TypeCname, 300, NameData("1.0/25.2.0.192.in-addr.arpa")},
                             {TypePtr, 7200, NameData("one.example")}},
                            {}),
                      TypePtr),
            300);
  EXPECT_EQ(AnswerTtl(Reply(0, {}, {}), TypePtr), std::nullopt);
  // RFC 2308: the lesser of the SOA's own TTL and its minimum field, for a
  // no-name and for a name without the record alike.
  EXPECT_EQ(NegativeTtl(Reply(3, {}, {{TypeSoa, 86400, SoaData(10800)}})), 10800);
  EXPECT_EQ(NegativeTtl(Reply(0, {}, {{TypeSoa, 900, SoaData(3600)}})), 900);
  EXPECT_EQ(NegativeTtl(Reply(3, {}, {})), std::nullopt);
  // A message cut short or a record that overruns it tells nothing.
  TBytes cut = Reply(3, {}, {{TypeSoa, 900, SoaData(3600)}});
  cut.resize(cut.size() - 7);
  EXPECT_EQ(NegativeTtl(cut), std::nullopt);
  EXPECT_EQ(AnswerTtl(TBytes{0x12, 0x34}, TypePtr), std::nullopt);
}

}  // namespace
}  // namespace tvk
