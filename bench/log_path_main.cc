// trunnelvaskorp with an empty resolution phase: the whole program, driver
// and log path included, without the lookups and their fixed pacing, so the
// benchmark can hold the log path itself against cat.
#include "app/driver.h"
#include "app/process.h"

int main(int argc, char** argv) {
  if (!tvk::PrepareProcess()) return tvk::ExitFailure;
  const tvk::TRunHooks noLookups{
      [](tvk::TAddressTable&, const tvk::TRunOptions&, const tvk::TProgressPrinter&) {
        return tvk::TResolutionCounts{};
      },
      {}};
  return tvk::RunProgram(tvk::ProgramArguments(argc, argv), noLookups);
}
