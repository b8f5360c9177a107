#include "resolve/dns_answer.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "resolve/resolver.h"

namespace tvk {
namespace {

// The fixed parts of a message (RFC 1035 4.1).
constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t QuestionFixedBytes = 4;  // type, class
constexpr std::size_t RecordFixedBytes = 10;   // type, class, TTL, data length
constexpr std::size_t SoaFixedBytes = 20;      // serial, refresh, retry, expire, minimum
constexpr std::size_t MostNameBytes = 255;
constexpr unsigned FlagResponse = 0x8000;
constexpr unsigned FlagTruncated = 0x0200;
constexpr unsigned NoError = 0;
constexpr unsigned NameError = 3;  // NXDOMAIN

constexpr unsigned TypeA = 1;
constexpr unsigned TypeCname = 5;
constexpr unsigned TypeSoa = 6;
constexpr unsigned TypePtr = 12;
constexpr unsigned TypeAaaa = 28;
constexpr unsigned TypeDname = 39;  // its CNAME comes with it and is what is followed
constexpr unsigned TypeRrsig = 46;

}  // namespace

unsigned DnsTypeAsked(TDnsQuestion question) {
  switch (question) {
    case TDnsQuestion::Name:
      return TypePtr;
    case TDnsQuestion::V4:
      return TypeA;
    case TDnsQuestion::V6:
      return TypeAaaa;
  }
  return TypePtr;
}

namespace {

// RFC 2181 §8: a TTL is 31 bits; one with the top bit set counts as 0.
std::int64_t TtlOf(std::uint32_t field) { return field > 0x7FFF'FFFFu ? 0 : field; }

// A name as its labels, each after its length byte, and the final 0: no
// compression, the case as sent.
using TWireName = std::string;

bool SameName(const TWireName& one, const TWireName& other) {
  return one.size() == other.size() &&
         std::equal(one.begin(), one.end(), other.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(a) == lower(b);
         });
}

struct TRecord {
  TWireName owner;
  unsigned type = 0;
  unsigned klass = 0;
  std::int64_t ttl = 0;
  std::size_t dataAt = 0;
  std::size_t dataBytes = 0;
};

// Reads a message front to back; every step checks its bounds, and a
// failed one leaves the reader failed.
class TMessageReader {
 public:
  explicit TMessageReader(std::span<const unsigned char> message) : message_(message) {
    ok_ = message.size() >= HeaderBytes && message.size() <= 0xFFFF;
  }

  bool Ok() const { return ok_; }
  unsigned Field16(std::size_t at) const {
    return (unsigned{message_[at]} << 8) | message_[at + 1];
  }
  std::uint32_t Field32(std::size_t at) const {
    return (std::uint32_t{Field16(at)} << 16) | Field16(at + 2);
  }
  unsigned Flags() const { return Field16(2); }
  unsigned Count(std::size_t field) const { return Field16(field); }

  // The name at at, compressed or not; at moves past it. A pointer may
  // only lead back to bytes before the label run it ends, so no name
  // loops.
  std::optional<TWireName> ReadName(std::size_t& at) {
    TWireName name;
    std::size_t reading = at;
    std::size_t runStart = at;
    bool jumped = false;
    for (;;) {
      if (!Fits(reading, 1)) return std::nullopt;
      const unsigned length = message_[reading];
      if ((length & 0xC0) == 0xC0) {
        if (!Fits(reading, 2)) return std::nullopt;
        const std::size_t target = Field16(reading) & 0x3FFF;
        if (target >= runStart) return Failed();
        if (!jumped) at = reading + 2;
        jumped = true;
        reading = runStart = target;
        continue;
      }
      if (length > 63) return Failed();
      if (!Fits(reading + 1, length) || name.size() + 1 + length + 1 > MostNameBytes)
        return Failed();
      name.append(reinterpret_cast<const char*>(message_.data() + reading), length + 1);
      reading += length + 1;
      if (length == 0) break;
    }
    if (!jumped) at = reading;
    return name;
  }

  // The question, which must be the one asked, of class IN.
  std::optional<TWireName> ReadQuestion(unsigned type) {
    if (!ok_ || Count(4) != 1) return Failed();
    std::optional<TWireName> name = ReadName(at_);
    if (!name || !Fits(at_, QuestionFixedBytes)) return Failed();
    if (Field16(at_) != type || Field16(at_ + 2) != DnsClassIn) return Failed();
    at_ += QuestionFixedBytes;
    return name;
  }

  // The next count records.
  std::optional<std::vector<TRecord>> ReadRecords(unsigned count) {
    std::vector<TRecord> records;
    for (unsigned i = 0; i < count; ++i) {
      std::optional<TWireName> owner = ReadName(at_);
      if (!owner || !Fits(at_, RecordFixedBytes)) return Failed();
      TRecord record{std::move(*owner),       Field16(at_),           Field16(at_ + 2),
                     TtlOf(Field32(at_ + 4)), at_ + RecordFixedBytes, Field16(at_ + 8)};
      if (!Fits(record.dataAt, record.dataBytes)) return Failed();
      at_ = record.dataAt + record.dataBytes;
      records.push_back(std::move(record));
    }
    return records;
  }

  // The name that is the whole of the record's data (PTR, CNAME).
  std::optional<TWireName> DataName(const TRecord& record) {
    std::size_t at = record.dataAt;
    std::optional<TWireName> name = ReadName(at);
    if (!name || at != record.dataAt + record.dataBytes) return Failed();
    return name;
  }

  // The SOA's minimum field: after the two names, the last of five 32-bit
  // fields, which end the record's data.
  std::optional<std::int64_t> SoaMinimum(const TRecord& record) {
    std::size_t at = record.dataAt;
    if (!ReadName(at) || !ReadName(at)) return Failed();
    if (at + SoaFixedBytes != record.dataAt + record.dataBytes) return Failed();
    return TtlOf(Field32(at + SoaFixedBytes - 4));
  }

  const unsigned char* Data(const TRecord& record) const { return message_.data() + record.dataAt; }

 private:
  // Fails the reader; converts to any empty optional.
  std::nullopt_t Failed() {
    ok_ = false;
    return std::nullopt;
  }
  bool Fits(std::size_t at, std::size_t bytes) {
    return ok_ = ok_ && at <= message_.size() && bytes <= message_.size() - at;
  }

  const std::span<const unsigned char> message_;
  std::size_t at_ = HeaderBytes;
  bool ok_ = false;
};

// The records a well-formed answer to the question may hold in its answer
// section, and whether their data is what their type says.
bool FitsTheQuestion(TMessageReader& reader, const TRecord& record, unsigned asked) {
  if (record.klass != DnsClassIn) return false;
  if (record.type == TypeDname || record.type == TypeRrsig) return true;
  if (record.type != asked && record.type != TypeCname) return false;
  if (record.type == TypeA) return record.dataBytes == 4;
  if (record.type == TypeAaaa) return record.dataBytes == 16;
  return reader.DataName(record).has_value();
}

// The negative TTL of the authority section's first SOA, an empty one
// where there is none; nothing at all when that SOA does not parse.
std::optional<std::optional<std::int64_t>> NegativeTtl(TMessageReader& reader,
                                                       const std::vector<TRecord>& authority) {
  for (const TRecord& record : authority) {
    if (record.type != TypeSoa) continue;
    const std::optional<std::int64_t> minimum = reader.SoaMinimum(record);
    if (!minimum) return std::nullopt;
    return std::min(record.ttl, *minimum);
  }
  return std::optional<std::int64_t>();
}

// The dotted text of a name; nothing when a label holds a dot, which the
// text could not tell from two labels.
std::optional<std::string> DottedName(const TWireName& name) {
  std::string text;
  for (std::size_t at = 0; at < name.size() && name[at] != 0;) {
    const auto length = static_cast<unsigned char>(name[at]);
    const std::string_view label(name.data() + at + 1, length);
    if (label.find('.') != std::string_view::npos) return std::nullopt;
    if (!text.empty()) text.push_back('.');
    text.append(label);
    at += 1 + length;
  }
  return text;
}

TIpAddress AddressOf(const unsigned char* bytes, unsigned type) {
  TIpAddress address;
  if (type == TypeAaaa) {
    address.family = TIpAddress::TFamily::V6;
    std::copy(bytes, bytes + 16, address.bytes.begin());
  } else {
    std::copy(bytes, bytes + 4, address.bytes.begin());
  }
  return address;
}

// Several PTR records are as right as each other, and servers rotate their
// order: the lowest in byte order is the name, whatever order they came
// in, and the others follow in that order. False when there is none.
bool TakeFirstInOrder(std::vector<std::string>& names, TDnsReply& reply) {
  if (names.empty()) return false;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  reply.name = std::move(names.front());
  reply.otherNames.assign(std::make_move_iterator(names.begin() + 1),
                          std::make_move_iterator(names.end()));
  return true;
}

// The records of a NOERROR answer, from the question's name through its
// CNAMEs to the records asked for.
TDnsReply ReadRecordsAsked(TMessageReader& reader, TWireName name, unsigned asked,
                           const std::vector<TRecord>& answers,
                           std::optional<std::int64_t> negative) {
  std::optional<std::int64_t> least;
  const auto keep = [&least](const TRecord& record) {
    least = least ? std::min(*least, record.ttl) : record.ttl;
  };
  for (std::size_t step = 0; step < answers.size(); ++step) {
    const auto cname = std::find_if(answers.begin(), answers.end(), [&](const TRecord& record) {
      return record.type == TypeCname && SameName(record.owner, name);
    });
    if (cname == answers.end()) break;
    keep(*cname);
    name = *reader.DataName(*cname);
  }
  TDnsReply reply;
  std::vector<std::string> names;
  bool any = false;
  for (const TRecord& record : answers) {
    if (record.type != asked || !SameName(record.owner, name)) continue;
    keep(record);
    any = true;
    if (asked != TypePtr) {
      reply.addresses.push_back(AddressOf(reader.Data(record), asked));
    } else if (std::optional<std::string> text = DottedName(*reader.DataName(record));
               text && IsSafeHostName(*text)) {
      names.push_back(std::move(*text));
    }
  }
  if (!any) return {TAnswerKind::NotFound, "", {}, negative};
  if (asked == TypePtr && !TakeFirstInOrder(names, reply)) {
    return {TAnswerKind::NotFound, "", {}, least};
  }
  reply.kind = TAnswerKind::Found;
  reply.ttlSeconds = least;
  return reply;
}

}  // namespace

std::string ReverseQueryName(const TIpAddress& address) {
  static constexpr char Hex[] = "0123456789abcdef";
  const bool mapped = address.family == TIpAddress::TFamily::V6 &&
                      std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                  [](unsigned char byte) { return byte == 0; }) &&
                      address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
  std::string name;
  if (address.family == TIpAddress::TFamily::V4 || mapped) {
    const std::size_t first = mapped ? 12 : 0;
    for (std::size_t i = first + 4; i-- > first;) {
      name.append(std::to_string(address.bytes[i])).push_back('.');
    }
    return name.append("in-addr.arpa");
  }
  for (std::size_t i = 16; i-- > 0;) {
    const unsigned byte = address.bytes[i];
    name.push_back(Hex[byte & 0xF]);
    name.push_back('.');
    name.push_back(Hex[byte >> 4]);
    name.push_back('.');
  }
  return name.append("ip6.arpa");
}

bool IsTruncated(std::span<const unsigned char> message) {
  return message.size() >= HeaderBytes && (message[2] & (FlagTruncated >> 8)) != 0;
}

TDnsReply ReadAnswer(TDnsQuestion question, std::span<const unsigned char> message) {
  const unsigned asked = DnsTypeAsked(question);
  TMessageReader reader(message);
  if (!reader.Ok() || (reader.Flags() & FlagResponse) == 0) return {};
  const unsigned rcode = reader.Flags() & 0xF;
  if (rcode != NoError && rcode != NameError) return {};
  const unsigned answerCount = reader.Count(6);
  const unsigned authorityCount = reader.Count(8);
  const unsigned additionalCount = reader.Count(10);
  std::optional<TWireName> name = reader.ReadQuestion(asked);
  if (!name) return {};
  const std::optional<std::vector<TRecord>> answers = reader.ReadRecords(answerCount);
  if (!answers) return {};
  const std::optional<std::vector<TRecord>> authority = reader.ReadRecords(authorityCount);
  if (!authority || !reader.ReadRecords(additionalCount)) return {};
  for (const TRecord& record : *answers) {
    if (!FitsTheQuestion(reader, record, asked)) return {};
  }
  const std::optional<std::optional<std::int64_t>> negative = NegativeTtl(reader, *authority);
  if (!negative) return {};
  if (rcode == NameError) return {TAnswerKind::NotFound, "", {}, *negative};
  return ReadRecordsAsked(reader, std::move(*name), asked, *answers, *negative);
}

}  // namespace tvk
