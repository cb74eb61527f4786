// A detached thread is detached before its body runs. With MinGW's thread library, a thread that
// is detached only after its body returned can leave its successor's record wiped, and that
// successor then spins for ever at its next thread-local access; seen as a dial that no stop could
// end.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/detached_thread.h"

namespace vrel {
namespace {

using namespace std::chrono_literals;

TEST(DetachedThread, IsDetachedBeforeItsBodyRuns) {
    // Many short bodies: each asks the library to detach its own thread, which fails only when
    // the thread is detached already. A body that could run first would succeed here at once.
    constexpr std::size_t threads = 40;
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> results;
    };
    auto seen = std::make_shared<Seen>();  // the last body may still be on its way out
    for (std::size_t i = 0; i < threads; ++i) {
        startDetached([seen] {
            const int rc = pthread_detach(pthread_self());
            std::lock_guard g(seen->mu);
            seen->results.push_back(rc);
            seen->cv.notify_all();
        });
    }
    std::unique_lock g(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(g, 30s, [&] { return seen->results.size() == threads; }))
        << seen->results.size() << " of " << threads << " bodies ran";
    for (int rc : seen->results) EXPECT_NE(rc, 0) << "a body ran while its thread was still joinable";
}

}  // namespace
}  // namespace vrel
