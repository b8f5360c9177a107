#include <csignal>

#include "app/process.h"

namespace tvk {

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tvk
