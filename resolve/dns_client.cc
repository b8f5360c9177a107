/*
 * Turns a round number into a wait by repeated doubling that stops at the cap.
 */
#include "resolve/dns_client.h"

#include <algorithm>

namespace tvk {

std::chrono::milliseconds DnsTryWait(std::chrono::milliseconds first, int round) {
  std::chrono::milliseconds wait = std::min(first, MostDnsTryWait);
  // From 5 s, rounds 0 to 4 wait 5, 10, 20, 30 and 30 s.
  for (int i = 0; i < round && wait < MostDnsTryWait; ++i)
    wait = std::min(2 * wait, MostDnsTryWait);
  return wait;
}

}  // namespace tvk
