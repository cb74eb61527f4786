// Automatic proxy discovery, asked once per network and kept. Discovery (WPAD detection, a
// configuration script) can take tens of seconds when the network's name service does not answer;
// its answer only changes with the network, so a dial waits for it once per network change at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/proxy.h"

namespace vrel::proxy {

class KeptDiscovery {
public:
    using Ask = std::function<AutoAnswer()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    KeptDiscovery();

    // The answer kept for `key` on this network; otherwise `ask` runs on a helper thread and its
    // answer is kept. Waits for it until a stop request or `until`, then gives nothing: the
    // helper runs on and its answer is kept for the next call. Only one helper runs at a time, so
    // dials cut short leave at most one behind; a call for another key waits its turn.
    std::optional<AutoAnswer> answer(const std::string& key, const Ask& ask, const std::stop_token& st,
                                     TimePoint until = TimePoint::max());

    // The network changed (an address came or went, or the PC woke): what was kept is forgotten,
    // and a discovery still running for the old network keeps nothing.
    void networkChanged();

    // How many helpers have been started, for tests.
    std::size_t asked() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// The process's own, for the platform's proxy lookup and its network watch.
KeptDiscovery& keptDiscovery();

}  // namespace vrel::proxy
