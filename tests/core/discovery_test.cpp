#include "core/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace vrel::proxy {
namespace {

using Clock = std::chrono::steady_clock;

AutoAnswer named(std::string list) { return {AutoAnswer::Kind::named, std::move(list), {}}; }

// A discovery that answers "proxyN:1" (N counting its calls) once its gate opens.
struct Discovery {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_future<void> gate;

    explicit Discovery(std::shared_future<void> g) : gate(std::move(g)) {}
    KeptDiscovery::Ask ask() const {
        return [calls = calls, gate = gate] {
            gate.wait();
            return named("proxy" + std::to_string(++*calls) + ":1");
        };
    }
};

std::shared_future<void> open() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
}

TEST(KeptDiscovery, AsksOncePerKeyAndNetwork) {
    KeptDiscovery kept;
    Discovery d(open());
    const std::stop_token none;
    struct Step {
        const char* key;
        bool networkChangesFirst;
        std::string expected;
        std::size_t asked;
    };
    const Step steps[] = {
        {"detect http://service:80/", false, "proxy1:1", 1},
        {"detect http://service:80/", false, "proxy1:1", 1},    // kept
        {"detect https://service:443/", false, "proxy2:1", 2},  // another address is asked for
        {"detect http://service:80/", false, "proxy1:1", 2},
        {"detect http://service:80/", true, "proxy3:1", 3},  // a new network: asked again
        {"detect https://service:443/", false, "proxy4:1", 4},
    };
    for (const Step& step : steps) {
        if (step.networkChangesFirst) kept.networkChanged();
        auto a = kept.answer(step.key, d.ask(), none);
        ASSERT_TRUE(a) << step.key;
        EXPECT_EQ(a->proxy, step.expected) << step.key;
        EXPECT_EQ(kept.asked(), step.asked) << step.key;
    }
}

TEST(KeptDiscovery, ADialCutShortLeavesOneHelperWhoseAnswerIsKept) {
    KeptDiscovery kept;
    std::promise<void> release;
    Discovery d(release.get_future().share());
    const std::stop_token none;
    // Past deadlines: each call gives up at once while discovery is still running.
    EXPECT_FALSE(kept.answer("k", d.ask(), none, Clock::now()));
    EXPECT_FALSE(kept.answer("k", d.ask(), none, Clock::now()));
    EXPECT_FALSE(kept.answer("other", d.ask(), none, Clock::now()));
    EXPECT_EQ(kept.asked(), 1u) << "a second helper started while the first was running";
    release.set_value();
    auto a = kept.answer("k", d.ask(), none);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->proxy, "proxy1:1");
    EXPECT_EQ(kept.asked(), 1u) << "the late answer was not kept";
}

TEST(KeptDiscovery, AStopRequestEndsTheWait) {
    KeptDiscovery kept;
    std::promise<void> release;
    Discovery d(release.get_future().share());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(kept.answer("k", d.ask(), stop.get_token()));
    release.set_value();
    EXPECT_TRUE(kept.answer("k", d.ask(), std::stop_token{}));
}

TEST(KeptDiscovery, AnAnswerFromBeforeANetworkChangeIsNotKept) {
    KeptDiscovery kept;
    std::promise<void> release;
    Discovery d(release.get_future().share());
    const std::stop_token none;
    EXPECT_FALSE(kept.answer("k", d.ask(), none, Clock::now()));
    kept.networkChanged();
    release.set_value();
    auto a = kept.answer("k", d.ask(), none);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->proxy, "proxy2:1") << "the old network's answer was used";
    EXPECT_EQ(kept.asked(), 2u);
}

}  // namespace
}  // namespace vrel::proxy
