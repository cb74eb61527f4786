#include "core/supervisor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.h"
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
    explicit Supervisor(SupervisorDeps d) : d_(std::move(d)) {
        if (!d_.log) d_.log = logLine;
        if (!d_.wait) {
            // An address that came while the attempt was being made counts too: the attempt may
            // have failed for want of it.
            d_.wait = [this](std::chrono::seconds b, const std::stop_token& st) {
                return waitForRepair(*d_.repair, b, st, d_.nudge, onlineBeforeAttempt_);
            };
        }
    }

    void run(const std::stop_token& st) {
        auto backoff = d_.firstBackoff;
        while (!st.stop_requested()) {
            std::string token = storedToken();
            if (token.empty()) {
                d_.setStatus("Not paired", false);
                token = d_.pairInteractive();
                if (st.stop_requested()) return;
                if (token.empty()) {
                    if (!d_.repair->take(st)) return;
                    continue;
                }
                if (trimSpace(token) == refused_) refused_.clear();  // issued anew: usable
            }
            d_.setStatus("Connecting\u2026", false);
            if (d_.nudge) onlineBeforeAttempt_ = d_.nudge->online();
            SessionResult r = d_.session(token, st);
            if (r.connected) backoff = d_.firstBackoff;
            if (r.err == errUnpaired) {
                forget(token);
                continue;
            }
            if (st.stop_requested()) return;
            if (r.dialCutShort) {
                // The PC woke while the dial ran: the next one starts at once, as it does after a
                // connected link that the resume ended.
                d_.log("disconnected: " + r.err.text() + "; retry in 0s");
                continue;
            }
            d_.log("disconnected: " + r.err.text() + "; retry in " + std::to_string(backoff.count()) + "s");
            d_.setStatus("Offline, reconnecting\u2026", false);
            WaitEnd w = d_.wait(backoff, st);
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

    SupervisorDeps d_;
    std::string refused_;
    std::uint64_t onlineBeforeAttempt_ = 0;
};

}  // namespace

void supervise(SupervisorDeps deps, const std::stop_token& st) { Supervisor(std::move(deps)).run(st); }

void run(Overlay& ov, SetStatus setStatus, const LinkDeps& deps, const std::stop_token& st) {
    PairingDeps pd;
    pd.serverURL = deps.serverURL;
    pd.postJSON = deps.postJSON;
    pd.hostName = deps.hostName;
    pd.store = deps.store;
    pd.askCode = deps.askCode;
    pd.log = deps.log;
    Pairing pairing(std::move(pd));

    SessionDeps sd;
    sd.serverURL = deps.serverURL;
    sd.repair = deps.repair;
    sd.net = deps.net;
    sd.random = deps.random;
    sd.nudge = deps.nudge;

    SupervisorDeps d;
    d.store = deps.store;
    d.repair = deps.repair;
    d.pairInteractive = [&pairing] { return pairing.pairInteractive(); };
    d.session = [&](const std::string& token, const std::stop_token& sst) {
        return session(token, ov, setStatus, sd, sst);
    };
    d.setStatus = setStatus;
    d.log = deps.log;
    d.nudge = deps.nudge;
    supervise(std::move(d), st);
}

}  // namespace vrel
