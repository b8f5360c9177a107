/*
 * Walks a DNS message front to back and works out a caching time from its records. AnswerTtl and
 * NegativeTtl each make their own TMessageReader, skip the questions, then take records in order,
 * since a record's start is known only once everything before it has been passed. The reader keeps
 * its position and a flag that stays down after a failed step, so a caller need test only the step
 * it just took.
 */
#include "resolve/dns_ttl.h"

#include <ares.h>
#include <ares_dns.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tvk {
namespace {

constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t QuestionFixedBytes = 4;  // type, class
constexpr std::size_t RecordFixedBytes = 10;   // type, class, TTL, data length
constexpr unsigned TypeCname = 5;
constexpr unsigned TypeSoa = 6;
constexpr std::size_t SoaFixedBytes = 20;  // serial, refresh, retry, expire, minimum

struct TRecord {
  unsigned type = 0;
  std::int64_t ttl = 0;
  std::size_t dataAt = 0;
  std::size_t dataBytes = 0;
};

// Reads a message front to back; every step checks its bounds, and a
// failed one leaves the reader failed.
class TMessageReader {
 public:
  explicit TMessageReader(std::span<const unsigned char> message) : message_(message) {
    // The upper bound also keeps the size within the int that ares_expand_name takes.
    ok_ = message.size() >= HeaderBytes && message.size() <= 0xFFFF;
    at_ = HeaderBytes;
  }

  // field is a byte offset in the header: 4 questions, 6 answers, 8 authority records. A failed
  // reader counts 0.
  unsigned Count(std::size_t field) const { return ok_ ? DNS__16BIT(message_.data() + field) : 0; }

  // A name at at, compressed or not, as c-ares reads one.
  bool SkipName(std::size_t& at) {
    if (!ok_ || at >= message_.size()) return ok_ = false;
    char* name = nullptr;
    long encoded = 0;
    if (ares_expand_name(message_.data() + at, message_.data(), static_cast<int>(message_.size()),
                         &name, &encoded) != ARES_SUCCESS) {
      return ok_ = false;
    }
    ares_free_string(name);
    // encoded is the space taken at this spot, not the expanded length: a bare compression pointer
    // moves at by 2.
    at += static_cast<std::size_t>(encoded);
    return ok_ = at <= message_.size();
  }

  bool SkipQuestions() {
    for (unsigned i = 0, n = Count(4); i < n && ok_; ++i) {
      if (SkipName(at_)) Advance(at_, QuestionFixedBytes);
    }
    return ok_;
  }

  // Leaves the reader after the record's data: fixed fields at 40 with 4 bytes of data give dataAt
  // 50 and the next record at 54.
  std::optional<TRecord> NextRecord() {
    if (!SkipName(at_) || !Fits(at_, RecordFixedBytes)) return std::nullopt;
    const unsigned char* fixed = message_.data() + at_;
    TRecord record{DNS_RR_TYPE(fixed), DNS_RR_TTL(fixed), at_ + RecordFixedBytes, DNS_RR_LEN(fixed)};
    at_ = record.dataAt;
    if (!Advance(at_, record.dataBytes)) return std::nullopt;
    return record;
  }

  // The SOA's minimum field: after the two names, the last of five 32-bit
  // fields, which end the record's data.
  std::optional<std::int64_t> SoaMinimum(const TRecord& record) {
    std::size_t at = record.dataAt;
    if (!SkipName(at) || !SkipName(at)) return std::nullopt;
    // With data at 100 and 50 bytes long, the names must end at 130, and the minimum is read at
    // 146.
    if (at + SoaFixedBytes != record.dataAt + record.dataBytes) return std::nullopt;
    return DNS__32BIT(message_.data() + at + SoaFixedBytes - 4);
  }

 private:
  bool Fits(std::size_t at, std::size_t bytes) {
    // Subtracting after the first test can neither wrap nor overflow, as at + bytes might.
    return ok_ = ok_ && at <= message_.size() && bytes <= message_.size() - at;
  }
  bool Advance(std::size_t& at, std::size_t bytes) {
    if (!Fits(at, bytes)) return false;
    at += bytes;
    return true;
  }

  const std::span<const unsigned char> message_;
  std::size_t at_ = 0;
  bool ok_ = false;
};

}  // namespace

std::optional<std::int64_t> AnswerTtl(std::span<const unsigned char> message, int type) {
  TMessageReader reader(message);
  if (!reader.SkipQuestions()) return std::nullopt;
  std::optional<std::int64_t> least;
  for (unsigned i = 0, n = reader.Count(6); i < n; ++i) {
    const std::optional<TRecord> record = reader.NextRecord();
    if (!record) return std::nullopt;
    if (record->type != static_cast<unsigned>(type) && record->type != TypeCname) continue;
    // A CNAME of 300 before an address of 60 gives 60.
    least = least ? std::min(*least, record->ttl) : record->ttl;
  }
  return least;
}

std::optional<std::int64_t> NegativeTtl(std::span<const unsigned char> message) {
  TMessageReader reader(message);
  if (!reader.SkipQuestions()) return std::nullopt;
  const unsigned answers = reader.Count(6);
  const unsigned authority = reader.Count(8);
  for (unsigned i = 0; i < answers + authority; ++i) {
    const std::optional<TRecord> record = reader.NextRecord();
    if (!record) return std::nullopt;
    // Answer records are read only to reach the authority section behind them; the first SOA there
    // decides.
    if (i < answers || record->type != TypeSoa) continue;
    const std::optional<std::int64_t> minimum = reader.SoaMinimum(*record);
    if (!minimum) return std::nullopt;
    return std::min(record->ttl, *minimum);
  }
  return std::nullopt;
}

}  // namespace tvk
