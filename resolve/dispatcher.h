// The resolution phase of a run: will hand every row of the address table to
// a lookup worker. Called once per run on the main thread. No lookups are made
// yet, so every row keeps its address.
#pragma once

#include "log/address_table.h"

namespace tvk {

void DispatchLookups(TAddressTable& table);

}  // namespace tvk
