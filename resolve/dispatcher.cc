#include "resolve/dispatcher.h"

namespace tvk {

void DispatchLookups(TAddressTable&) {}

}  // namespace tvk
