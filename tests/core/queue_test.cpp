#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace vrel;
using namespace std::chrono_literals;

// Hand-offs between the test's threads use promises, never std::atomic::wait: the MinGW libstdc++
// has no platform wait to build it on, and its fallback can miss a notify and sleep for ever.

TEST(BoundedQueue, TryPutDropsWhenFullAndKeepsOrder) {
    BoundedQueue<int> q(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.tryPut(i));
    EXPECT_FALSE(q.tryPut(99));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.tryTake(), i);
    EXPECT_FALSE(q.tryTake());
}

// An item that notes, at its first move (the queue taking it in), whether the consumer had begun
// taking by then: a put that did not wait for room takes it in before that.
struct Noted {
    int value = 0;
    const std::atomic<bool>* takeBegun = nullptr;
    int moves = 0;
    bool movedInAfterTake = false;
    Noted(int v, const std::atomic<bool>* begun) : value(v), takeBegun(begun) {}
    Noted(Noted&& o) noexcept
        : value(o.value),
          takeBegun(o.takeBegun),
          moves(o.moves + 1),
          movedInAfterTake(o.moves == 0 ? takeBegun && takeBegun->load() : o.movedInAfterTake) {}
    Noted& operator=(Noted&&) = delete;
};

TEST(BoundedQueue, PutWaitsForRoomAndTakeWaitsForItem) {
    BoundedQueue<Noted> q(1);
    std::atomic<bool> takeBegun{false};
    std::promise<void> putCalled;
    q.put(Noted(1, nullptr));
    std::jthread producer([&] {
        putCalled.set_value();
        q.put(Noted(2, &takeBegun));  // blocks until the consumer makes room
    });
    putCalled.get_future().wait();
    EXPECT_EQ(q.size(), 1u);
    takeBegun = true;
    std::stop_source never;
    const auto first = q.take(never.get_token());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 1);
    const auto second = q.take(never.get_token());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value, 2);
    EXPECT_TRUE(second->movedInAfterTake) << "the second put went into a full queue";
}

TEST(BoundedQueue, StopEndsBlockedTakeAndPut) {
    BoundedQueue<int> q(1);
    std::stop_source stop;
    std::jthread t([&] { stop.request_stop(); });
    EXPECT_FALSE(q.take(stop.get_token()));
    q.put(1);
    EXPECT_FALSE(q.put(2, stop.get_token()));
    EXPECT_EQ(q.size(), 1u);
}

TEST(Wakeup, WaiterOnTwoQueuesSeesEitherWithoutLostWakeups) {
    BoundedQueue<int> a(4), b(4);
    Wakeup w;
    auto sa = a.subscribe(w);
    auto sb = b.subscribe(w);
    std::stop_source stop;
    int got = 0;
    std::jthread consumer([&] {
        while (got < 200) {
            auto seen = w.generation();
            bool any = false;
            while (a.tryTake()) ++got, any = true;
            while (b.tryTake()) ++got, any = true;
            if (!any && !w.waitChange(seen, stop.get_token())) return;
        }
    });
    for (int i = 0; i < 100; ++i) {
        a.put(i);
        b.put(i);
    }
    consumer.join();
    EXPECT_EQ(got, 200);
}

// A stop request alone, with no notify, ends the wait: the waiter is on a thread of its own so that
// a wait that ignores the stop fails here instead of hanging the suite.
TEST(Wakeup, StopEndsTheWait) {
    Wakeup w;
    std::stop_source stop;
    std::promise<void> waiting;
    std::promise<bool> result;
    auto ended = result.get_future();
    std::jthread waiter([&] {
        const auto seen = w.generation();
        waiting.set_value();
        result.set_value(w.waitChange(seen, stop.get_token()));
    });
    waiting.get_future().wait();
    // Whether the request lands just before the wait or during it, the answer is the same.
    stop.request_stop();
    const bool done = ended.wait_for(10s) == std::future_status::ready;
    if (!done) w.notify();  // let the waiter go so the thread can be joined
    ASSERT_TRUE(done) << "the wait went on after the stop request";
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(w.generation(), 0u) << "nothing notified";
}
