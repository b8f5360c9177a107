#include "app/program.h"

#include "app/console.h"
#include "app/driver.h"
#include "app/process.h"
#include "resolve/dispatcher.h"

namespace tvk {

int ProgramMain(int argc, char** argv) {
  PrepareProcess();
  const auto resolve = [](TAddressTable& table) {
    TDispatchOptions options(SystemResolver(),
                             [](std::string_view line) { WriteConsoleLine(line); });
    DispatchLookups(table, options);
  };
  return RunProgram(ProgramArguments(argc, argv), resolve);
}

}  // namespace tvk
