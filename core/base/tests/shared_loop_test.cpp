// The shared loop hands completions to Runtimes, which may be destroyed as
// soon as the completion has run.
#include "core/base/shared_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "core/base/runtime.h"

namespace qm {
namespace {

TEST(SharedLoop, ARuntimeMayEndRightAfterTakingACompletionFromIt) {
  // Without waiting for the shared loop, a Runtime could be destroyed while
  // the loop's thread was still inside the post that woke it (caught by the
  // sanitizers within a few hundred rounds).
  for (int round = 0; round < 300; ++round) {
    Runtime runtime{1};
    std::promise<void> ran;
    boost::asio::post(sharedLoop(),
                      [&] { boost::asio::post(runtime.io(), [&] { ran.set_value(); }); });
    ran.get_future().wait();
  }
}

TEST(SharedLoop, WaitingReturnsOnceEverythingQueuedHasRun) {
  int ran = 0;  // written on the loop, read here after the wait
  for (int i = 0; i < 100; ++i) boost::asio::post(sharedLoop(), [&] { ++ran; });
  waitForSharedLoop();
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace qm
