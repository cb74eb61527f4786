#include "core/discovery.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/detached_thread.h"

namespace vrel::proxy {

struct KeptDiscovery::State {
    std::mutex m;
    std::condition_variable_any cv;
    std::uint64_t network = 0;  // bumped by every change
    std::map<std::string, AutoAnswer> kept;
    bool running = false;
    std::size_t asked = 0;
};

KeptDiscovery::KeptDiscovery() : s_(std::make_shared<State>()) {}

std::optional<AutoAnswer> KeptDiscovery::answer(const std::string& key, const Ask& ask, const std::stop_token& st,
                                                TimePoint until) {
    std::unique_lock g(s_->m);
    for (;;) {
        if (auto it = s_->kept.find(key); it != s_->kept.end()) return it->second;
        if (!s_->running) {
            s_->running = true;
            ++s_->asked;
            // The helper holds the state, so a dial that gives up (or a test's cache that goes)
            // leaves it something to write to.
            startDetached([s = s_, key, ask, network = s_->network] {
                AutoAnswer a = ask();
                std::lock_guard h(s->m);
                if (s->network == network) s->kept[key] = std::move(a);
                s->running = false;
                s->cv.notify_all();
            });
        }
        // Woken when the running helper ends: its answer is this key's, or it was another key's or
        // another network's and this call starts its own.
        const bool ended = s_->cv.wait_until(g, st, until, [&] { return !s_->running; });
        if (!ended) return std::nullopt;
    }
}

void KeptDiscovery::networkChanged() {
    std::lock_guard g(s_->m);
    ++s_->network;
    s_->kept.clear();
}

std::size_t KeptDiscovery::asked() const {
    std::lock_guard g(s_->m);
    return s_->asked;
}

KeptDiscovery& keptDiscovery() {
    // Never destroyed: a helper may still be running when the process ends.
    static KeptDiscovery* const process = new KeptDiscovery;
    return *process;
}

}  // namespace vrel::proxy
