#include "net/detached.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vrel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Detached, ValueOrNothingWhenStoppedOrOutOfTime) {
    EXPECT_EQ(runDetached([] { return 7; }, {}), 7);

    // A call that does not return until released: the caller leaves it behind.
    struct Case {
        const char* what;
        bool stop;
        Clock::duration budget;
    };
    for (const Case& c : {Case{"stop request", true, Clock::duration::max()}, Case{"deadline", false, 50ms}}) {
        SCOPED_TRACE(c.what);
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        std::stop_source stop;
        if (c.stop) stop.request_stop();
        auto until = c.budget == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + c.budget;
        auto t0 = Clock::now();
        auto r = runDetached(
            [released] {
                released.wait();
                return 1;
            },
            stop.get_token(), until);
        EXPECT_EQ(r, std::nullopt);
        EXPECT_LT(Clock::now() - t0, 5s);
        release->set_value();
    }
}

}  // namespace
}  // namespace vrel::net
