#include "base/follow_input.h"
#include "base/run_error.h"

namespace tvk {
namespace {

[[noreturn]] void NotHere() { throw TRunError("--follow is not available on Windows"); }

}  // namespace

// The command line refuses --follow here before any of this is reached.
bool TFollowInput::Supported() { return false; }

std::unique_ptr<TFollowInput> TFollowInput::StandardInput() { NotHere(); }

std::unique_ptr<TFollowInput> TFollowInput::File(const std::string&, bool) { NotHere(); }

}  // namespace tvk
