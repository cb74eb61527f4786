// A blocking call that cannot be interrupted (a name lookup, proxy discovery) run on a thread of
// its own, which the caller leaves behind on a stop request; the shared state outlives whichever
// side finishes last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/detached_thread.h"

namespace vrel::net {

// f's value, or nothing when `st` asked to stop or `until` passed first.
template <class F>
auto runDetached(F f, std::stop_token st,
                 std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
    -> std::optional<decltype(f())> {
    using T = decltype(f());
    struct State {
        std::mutex mu;
        std::condition_variable_any cv;
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    startDetached([state, f = std::move(f)]() mutable {
        T v = f();
        std::lock_guard g(state->mu);
        state->value.emplace(std::move(v));
        state->cv.notify_all();
    });
    std::unique_lock g(state->mu);
    if (!state->cv.wait_until(g, st, until, [&] { return state->value.has_value(); })) return std::nullopt;
    return std::move(state->value);
}

}  // namespace vrel::net
