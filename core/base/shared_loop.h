// One event loop on a thread of its own for the whole process, for work that
// must not belong to any one Runtime (the shared provider client's
// connections). It serves until the process ends.
//
// Completions it hands to another loop are posted from its thread; the other
// loop may only be destroyed once that post has returned, which
// waitForSharedLoop() makes sure of (Runtime's destructor calls it).
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace qm {

boost::asio::any_io_executor sharedLoop();

// Returns once everything queued on the shared loop so far has run. Does
// nothing if the loop was never started; never call it from the loop itself.
void waitForSharedLoop();

}  // namespace qm
