#include "base/signal_watch.h"

namespace tvk {

// The follow mode, the watch's only user, is refused on Windows before
// one is made; Ctrl-C keeps its usual effect there.
struct TSignalWatch::TState {};

TSignalWatch::TSignalWatch(std::function<void(TWatchedSignal)>)
    : state_(std::make_unique<TState>()) {}

TSignalWatch::~TSignalWatch() = default;

}  // namespace tvk
