#include "core/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vrel;
using namespace std::chrono_literals;

TEST(BoundedQueue, TryPutDropsWhenFullAndKeepsOrder) {
    BoundedQueue<int> q(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.tryPut(i));
    EXPECT_FALSE(q.tryPut(99));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.tryTake(), i);
    EXPECT_FALSE(q.tryTake());
}

TEST(BoundedQueue, PutWaitsForRoomAndTakeWaitsForItem) {
    BoundedQueue<int> q(1);
    q.put(1);
    std::jthread producer([&] { q.put(2); });  // blocks until the consumer makes room
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(q.size(), 1u);
    std::stop_source never;
    EXPECT_EQ(q.take(never.get_token()), 1);
    EXPECT_EQ(q.take(never.get_token()), 2);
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

TEST(Wakeup, StopEndsTheWait) {
    Wakeup w;
    std::stop_source stop;
    std::stop_callback cb(stop.get_token(), [&] { w.notify(); });
    std::jthread t([&] { stop.request_stop(); });
    EXPECT_FALSE(w.waitChange(w.generation(), stop.get_token()) && !stop.stop_requested());
}
