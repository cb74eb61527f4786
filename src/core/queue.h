// Small bounded queues between threads, and a Wakeup that lets one thread wait on several sources
// at once (queues, a stop request) without polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vrel {

// What a queue tells when an item arrives.
class Notifiable {
public:
    // Runs on the putting thread, under the queue's lock: keep it short, and never touch the queue.
    virtual void notify() = 0;

protected:
    ~Notifiable() = default;
};

// A generation counter with a condition variable. A waiter reads generation(), checks its sources,
// and then waits until the generation moves on: a notify between the check and the wait is not lost.
class Wakeup final : public Notifiable {
public:
    std::uint64_t generation() const {
        std::lock_guard lock(m_);
        return gen_;
    }
    void notify() override {
        {
            std::lock_guard lock(m_);
            ++gen_;
        }
        cv_.notify_all();
    }
    // Waits until the generation differs from `seen` or `st` is stopped. False when stopped.
    bool waitChange(std::uint64_t seen, std::stop_token st) {
        std::unique_lock lock(m_);
        return cv_.wait(lock, std::move(st), [&] { return gen_ != seen; });
    }
    // As waitChange, but gives up at `deadline` too. False when stopped or timed out.
    template <class Clock, class Duration>
    bool waitChangeUntil(std::uint64_t seen, std::stop_token st,
                         const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(m_);
        return cv_.wait_until(lock, st, deadline, [&] { return gen_ != seen; });
    }

private:
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::uint64_t gen_ = 0;
};

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::size_t capacity() const { return cap_; }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

    // Blocks while the queue is full.
    void put(T v) {
        std::unique_lock lock(m_);
        notFull_.wait(lock, [&] { return items_.size() < cap_; });
        pushLocked(std::move(v));
    }

    // Blocks while the queue is full; false (and nothing queued) when `st` is stopped first.
    bool put(T v, std::stop_token st) {
        std::unique_lock lock(m_);
        if (!notFull_.wait(lock, st, [&] { return items_.size() < cap_; })) return false;
        pushLocked(std::move(v));
        return true;
    }

    // As put with a stop token, giving up at `deadline` too.
    template <class Clock, class Duration>
    bool putUntil(T v, std::stop_token st, const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(m_);
        if (!notFull_.wait_until(lock, st, deadline, [&] { return items_.size() < cap_; })) return false;
        pushLocked(std::move(v));
        return true;
    }

    // Never blocks: false, and `v` dropped, when the queue is full.
    bool tryPut(T v) {
        std::lock_guard lock(m_);
        if (items_.size() >= cap_) return false;
        pushLocked(std::move(v));
        return true;
    }

    std::optional<T> tryTake() {
        std::lock_guard lock(m_);
        return popLocked();
    }

    // Blocks until an item arrives; empty when `st` is stopped first.
    std::optional<T> take(std::stop_token st) {
        std::unique_lock lock(m_);
        if (!notEmpty_.wait(lock, st, [&] { return !items_.empty(); })) return std::nullopt;
        return popLocked();
    }

    // What a subscription hears of: every put (an item to take), or every take (room to put).
    enum class On { put, take };
    // While the returned guard lives, every put (or take) also notifies `w`.
    class Subscription {
    public:
        Subscription(BoundedQueue& q, Notifiable& w, On on) : q_(&q), w_(&w), on_(on) {
            std::lock_guard lock(q_->m_);
            q_->watchers(on_).push_back(w_);
        }
        ~Subscription() {
            std::lock_guard lock(q_->m_);
            std::erase(q_->watchers(on_), w_);
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        BoundedQueue* q_;
        Notifiable* w_;
        On on_;
    };
    Subscription subscribe(Notifiable& w, On on = On::put) { return Subscription(*this, w, on); }

private:
    void pushLocked(T v) {
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        for (Notifiable* w : watchers_) w->notify();
    }
    std::optional<T> popLocked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        notFull_.notify_one();
        for (Notifiable* w : takeWatchers_) w->notify();
        return v;
    }
    std::vector<Notifiable*>& watchers(On on) { return on == On::put ? watchers_ : takeWatchers_; }

    const std::size_t cap_;
    mutable std::mutex m_;
    std::condition_variable_any notEmpty_, notFull_;
    std::deque<T> items_;
    std::vector<Notifiable*> watchers_, takeWatchers_;
};

// The re-pair signal queue carries empty signals.
struct Signal {};
using SignalQueue = BoundedQueue<Signal>;

}  // namespace vrel
