// The DNS client's Windows side: WSAPoll for its sockets, and the system's
// DNS message parser (DnsExtractRecordsFromMessage_W) for the TTLs.
#include <winsock2.h>
#include <windns.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/run_error.h"
#include "resolve/dns_client_platform.h"

namespace tvk {
namespace {

constexpr std::size_t HeaderBytes = 12;

// The message's records, freed with the object.
class TRecords {
 public:
  // A message that is too short, too long or refused by the parser leaves the list empty, so a
  // loop from First() simply does not run.
  explicit TRecords(std::span<const unsigned char> message) {
    // The parser takes the length as a 16-bit WORD; a longer message would be cut silently by the
    // cast below.
    if (message.size() < HeaderBytes || message.size() > 0xFFFF) return;
    // The parser takes the header's counts in host order and wants a
    // writable buffer; the answer's own status (a no-name) must not stop
    // it from reading the records.
    std::vector<unsigned char> copy(sizeof(DNS_MESSAGE_BUFFER) + message.size());
    // The message sits at the front; the extra bytes keep the buffer at least as large as the
    // struct it is read through.
    std::memcpy(copy.data(), message.data(), message.size());
    // Clears the low four bits alone: 0x83, a no-name, becomes 0x80.
    copy[3] &= 0xF0;  // RCODE
    auto* buffer = reinterpret_cast<DNS_MESSAGE_BUFFER*>(copy.data());
    DNS_BYTE_FLIP_HEADER_COUNTS(&buffer->MessageHead);
    if (DnsExtractRecordsFromMessage_W(buffer, static_cast<WORD>(message.size()), &records_) != 0) {
      Free();
    }
  }
  ~TRecords() { Free(); }
  // The object owns the list, and a copy would free it a second time.
  TRecords(const TRecords&) = delete;
  TRecords& operator=(const TRecords&) = delete;

  const DNS_RECORD* First() const { return records_; }

 private:
  // Resets the pointer so that the destructor does nothing after the constructor has already freed
  // the list.
  void Free() {
    if (records_ != nullptr) DnsRecordListFree(records_, DnsFreeRecordList);
    records_ = nullptr;
  }

  PDNS_RECORD records_ = nullptr;
};

}  // namespace

void WaitForSockets(std::vector<TSocketWait>& sockets, std::chrono::milliseconds atMost) {
  // A negative timeout would make WSAPoll wait without end, hence the lower bound of 0.
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(atMost.count(), 0, 60'000));
  // WSAPoll fails when given no sockets, so the time is slept through instead.
  if (sockets.empty()) {
    Sleep(static_cast<DWORD>(timeout));
    return;
  }
  std::vector<WSAPOLLFD> polled;
  polled.reserve(sockets.size());
  for (const TSocketWait& socket : sockets) {
    const short events = static_cast<short>((socket.read ? POLLRDNORM : 0) | (socket.write ? POLLWRNORM : 0));
    polled.push_back({static_cast<SOCKET>(socket.socket), events, 0});
  }
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) == SOCKET_ERROR) {
    throw TRunError("Cannot wait for DNS answers. " + SystemErrorText(std::error_code(WSAGetLastError(), std::system_category())));
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const short seen = polled[i].revents;
    // Errors and hang-ups are reported without being asked for, also on a socket polled only for
    // writing.
    sockets[i].readable = (seen & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (seen & POLLWRNORM) != 0;
  }
}

// CNAMEs on the way count too: a CNAME with 60 s leading to an address with 300 s gives 60. With
// no matching record, or a message that did not parse, the result is empty.
std::optional<std::int64_t> AnswerTtl(std::span<const unsigned char> message, int type) {
  // Owns the records the loop walks, so it has to outlive the loop; only the number leaves the
  // function.
  const TRecords records(message);
  std::optional<std::int64_t> least;
  for (const DNS_RECORD* record = records.First(); record != nullptr; record = record->pNext) {
    if (record->Flags.S.Section != DnsSectionAnswer) continue;
    if (record->wType != type && record->wType != DNS_TYPE_CNAME) continue;
    const std::int64_t ttl = record->dwTtl;
    least = least ? std::min(*least, ttl) : ttl;
  }
  return least;
}

std::optional<std::int64_t> NegativeTtl(std::span<const unsigned char> message) {
  const TRecords records(message);
  for (const DNS_RECORD* record = records.First(); record != nullptr; record = record->pNext) {
    if (record->Flags.S.Section != DnsSectionAuthority || record->wType != DNS_TYPE_SOA) continue;
    // The first SOA decides: a TTL of 3600 with a minimum field (dwDefaultTtl) of 900 gives 900.
    return std::min<std::int64_t>(record->dwTtl, record->Data.SOA.dwDefaultTtl);
  }
  return std::nullopt;
}

}  // namespace tvk
