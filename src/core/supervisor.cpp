#include "core/supervisor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/trim_space.h"

namespace vrel {

WaitEnd waitForRepair(SignalQueue& repair, std::chrono::nanoseconds d, const std::stop_token& st, LinkNudge* nudge,
                      std::uint64_t onlineSeen) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    Wakeup w;
    auto sub = repair.subscribe(w);
    std::optional<LinkNudge::Listen> listen;
    if (nudge) listen.emplace(*nudge, w);
    for (;;) {
        const auto seen = w.generation();
        if (repair.tryTake()) return WaitEnd::repair;
        if (st.stop_requested()) return WaitEnd::stopped;
        if (nudge && nudge->online() != onlineSeen) return WaitEnd::online;
        if (!w.waitChangeUntil(seen, st, deadline)) {
            if (st.stop_requested()) return WaitEnd::stopped;
            if (std::chrono::steady_clock::now() >= deadline) {
                // A signal that raced the deadline still counts.
                return repair.tryTake() ? WaitEnd::repair : WaitEnd::elapsed;
            }
        }
    }
}

namespace {

class Supervisor {
public:
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    Supervisor(const LinkConfig& link, const StatusCallback& setStatus, SupervisorSteps steps)
        : d_(link), setStatus_(setStatus), steps_(std::move(steps)) {
        if (!steps_.wait) {
            // An address that came while the attempt was being made counts too: the attempt may
            // have failed for want of it.
            steps_.wait = [this](std::chrono::seconds b, const std::stop_token& st) {
                return waitForRepair(*d_.repair, b, st, d_.nudge, onlineBeforeAttempt_);
            };
        }
    }

    void run(const std::stop_token& st) {
        auto backoff = d_.firstBackoff;
        while (!st.stop_requested()) {
            std::string token = storedToken();
            if (token.empty()) {
                setStatus_("Not paired", false);
                token = steps_.pairInteractive();
                if (st.stop_requested()) return;
                if (token.empty()) {
                    if (!d_.repair->take(st)) return;
                    continue;
                }
                if (trimSpace(token) == refused_) refused_.clear();  // issued anew: usable
            }
            setStatus_("Connecting\u2026", false);
            if (d_.nudge) onlineBeforeAttempt_ = d_.nudge->online();
            SessionResult r = steps_.session(token, st);
            if (r.connected) backoff = d_.firstBackoff;
            if (r.err == errUnpaired) {
                forget(token);
                continue;
            }
            if (st.stop_requested()) return;
            if (r.dialCutShort) {
                // The PC woke while the dial ran: the next one starts at once, as it does after a
                // connected link that the resume ended.
                d_.say("disconnected: " + r.err.text() + "; retry in 0s");
                continue;
            }
            d_.say("disconnected: " + r.err.text() + "; retry in " + std::to_string(backoff.count()) + "s");
            setStatus_("Offline, reconnecting\u2026", false);
            WaitEnd w = steps_.wait(backoff, st);
            if (w == WaitEnd::stopped) return;
            if (w == WaitEnd::repair) forget(token);
            // A wait cut short by the network coming back still counts as waited: the steps of
            // the back-off stay as they are for the failures that follow.
            backoff = std::min(backoff * 2, d_.maxBackoff);
        }
    }

private:
    // The token file's token, trimmed; none when the file cannot be read or holds a token that was
    // refused but could not be deleted.
    std::string storedToken() {
        Result<std::string> r = d_.store->read();
        if (r.err) return {};
        std::string t(trimSpace(r.value));
        if (!refused_.empty() && t == refused_) return {};
        return t;
    }

    // Deletes the token file. When that fails the old token would be read again and dialled at
    // once, over and over; remembering it sends the loop to pairing instead.
    void forget(const std::string& token) {
        if (d_.store->remove()) refused_ = std::string(trimSpace(token));
    }

    const LinkConfig& d_;
    const StatusCallback& setStatus_;
    SupervisorSteps steps_;
    std::string refused_;
    std::uint64_t onlineBeforeAttempt_ = 0;
};

}  // namespace

void supervise(const LinkConfig& link, const StatusCallback& setStatus, SupervisorSteps steps,
               const std::stop_token& st) {
    Supervisor(link, setStatus, std::move(steps)).run(st);
}

void run(Overlay& ov, const StatusCallback& setStatus, const LinkConfig& link, const std::stop_token& st) {
    const Pairing pairing(link);
    SupervisorSteps steps;
    steps.pairInteractive = [&pairing] { return pairing.pairInteractive(); };
    steps.session = [&](const std::string& token, const std::stop_token& sst) {
        return session(token, ov, setStatus, link, sst);
    };
    supervise(link, setStatus, std::move(steps), st);
}

}  // namespace vrel
