#include "core/session.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "protocol/protocol.h"

namespace vrel {

namespace {

// A one-shot timer whose expiry raises the session's cancellation signal. Re-arming moves the
// deadline; the timer thread notices when it wakes at the old one.
class Watchdog {
public:
    Watchdog(std::chrono::nanoseconds period, std::stop_source target)
        : period_(period),
          target_(std::move(target)),
          deadline_(std::chrono::steady_clock::now() + period),
          thread_([this](std::stop_token st) { loop(st); }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void rearm() {
        std::lock_guard lock(m_);
        deadline_ = std::chrono::steady_clock::now() + period_;
    }

    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop(std::stop_token st) {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait_until(lock, st, deadline_, [] { return false; });
            if (st.stop_requested()) return;
            if (std::chrono::steady_clock::now() >= deadline_) {
                target_.request_stop();
                return;
            }
        }
    }

    const std::chrono::nanoseconds period_;
    std::stop_source target_;
    std::mutex m_;
    std::condition_variable_any cv_;
    std::chrono::steady_clock::time_point deadline_;
    std::jthread thread_;  // last: starts once everything above exists
};

Msg helloMsg() {
    Msg m;
    m.Type = "hello";
    m.AgentVersion = std::string(agentVersion);
    return m;
}

// Sends what the overlay queues on `out` until the session ends, or takes a re-pair signal.
void writerTask(WsConn& conn, Overlay& ov, SignalQueue& repair, std::stop_source cancel,
                std::atomic<bool>& repaired) {
    const std::stop_token st = cancel.get_token();
    Wakeup w;
    auto onRepair = repair.subscribe(w);
    auto onOut = ov.out.subscribe(w);
    for (;;) {
        const auto seen = w.generation();
        if (st.stop_requested()) return;
        if (repair.tryTake()) {
            repaired = true;
            cancel.request_stop();
            return;
        }
        if (std::optional<Msg> m = ov.out.tryTake()) {
            if (conn.writeText(encodeMsgLine(*m), st)) {
                cancel.request_stop();
                return;
            }
            continue;
        }
        if (!w.waitChange(seen, st)) return;
    }
}

}  // namespace

std::string sessionURL(std::string_view serverURL) {
    if (serverURL.starts_with("http")) serverURL.remove_prefix(4);
    std::string url = "ws";
    url.append(serverURL);
    url.append("/ws");
    return url;
}

SessionResult session(const std::string& token, Overlay& ov, const SetStatus& setStatus,
                      const SessionDeps& deps, std::stop_token st) {
    std::stop_source cancel;
    std::stop_callback outer(st, [&cancel] { cancel.request_stop(); });
    Watchdog alive(deps.watchdog, cancel);

    DialOptions opts = deps.dial;
    opts.headers = {{"Authorization", "Bearer " + token}};
    opts.onPing = [&alive](std::span<const std::uint8_t>) {
        alive.rearm();
        return true;
    };
    opts.closeTimeout = deps.closeWait;

    WsDialResult dialed = wsDial(cancel.get_token(), sessionURL(deps.serverURL), std::move(opts));
    if (!dialed.conn) {
        alive.stop();
        cancel.request_stop();
        if (dialed.error.httpStatus == 401) return {false, errUnpaired};
        return {false, dialed.error.err};
    }
    WsConn& conn = *dialed.conn;
    LinkNudge::Hold nudged(deps.nudge, cancel);

    conn.setReadLimit(maxMessageBytes);
    setStatus("Connected", true);
    (void)conn.writeText(encodeMsgLine(helloMsg()), cancel.get_token());

    std::atomic<bool> repaired{false};
    std::jthread writer(
        [&conn, &ov, &deps, cancel, &repaired] { writerTask(conn, ov, *deps.repair, cancel, repaired); });

    Error ended;
    for (;;) {
        Result<WsMessage> r = conn.read(cancel.get_token());
        if (r.err) {
            ended = r.err;
            break;
        }
        std::string_view text(reinterpret_cast<const char*>(r.value.data.data()), r.value.data.size());
        Msg m;
        if (Error e = decodeMsg(text, m)) {
            conn.closeWith(1007, "failed to unmarshal JSON");
            ended = Error("failed to unmarshal JSON: " + e.text());
            break;
        }
        alive.rearm();
        if (countCodePoints(m.Message) > maxMessageChars) continue;
        if (m.RemainingS < 0 || m.RemainingS > maxRemainingS) continue;
        ov.post(std::move(m), cancel.get_token());
    }

    conn.closeNow();
    const std::string nudgeReason = nudged.release();
    alive.stop();
    cancel.request_stop();
    writer.join();
    if (repaired) return {true, errUnpaired};
    if (!nudgeReason.empty()) return {true, Error(nudgeReason)};
    return {true, ended};
}

}  // namespace vrel
