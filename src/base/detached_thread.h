// Threads that are never joined: each ends on its own, and what it shares with its starter is
// shared state that outlives both.
#pragma once

#include <memory>
#include <semaphore>
#include <thread>
#include <utility>

namespace vrel {

// Starts `f` on a thread of its own and detaches that thread before `f` may run.
//
// The order matters on Windows. MinGW's thread library keeps a record per thread and recycles it.
// When a thread is detached after its body returned but before its exit is over, the detach hands
// the record to the next new thread while the old thread's exit still works on it; that exit then
// wipes the new thread's record, and the new thread spins for ever at its next thread-local
// access. Detached first, the thread frees its own record as it ends, and nothing can go wrong
// however short `f` is. Every detached thread starts here.
template <class F>
void startDetached(F&& f) {
    auto detached = std::make_shared<std::binary_semaphore>(0);
    std::thread t([detached, f = std::forward<F>(f)]() mutable {
        detached->acquire();
        f();
    });
    t.detach();
    detached->release();
}

}  // namespace vrel
