#include "core/session.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "protocol/protocol.h"

namespace vrel {

const Error errUnpaired{"device is not paired"};

namespace {

// The session's watchdog: a deadline that every ping and every message that decodes moves on, and
// that the writer task's wait honours, so it needs no thread of its own. Its expiry raises the
// session's cancellation signal. Re-arming only moves the deadline; the waiter notices when it
// wakes at the old one.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    Watchdog(std::chrono::nanoseconds period, std::stop_source target)
        : period_(std::chrono::duration_cast<Clock::duration>(period)),
          target_(std::move(target)),
          deadline_((Clock::now() + period_).time_since_epoch().count()) {}

    void rearm() { deadline_ = (Clock::now() + period_).time_since_epoch().count(); }
    void stop() { stopped_ = true; }

    // Waits until `w` moves on from `seen`, as Wakeup::waitChange does, raising the cancellation
    // signal when the deadline passes first. False once the session is cancelled.
    bool waitChange(Wakeup& w, std::uint64_t seen, const std::stop_token& st) {
        for (;;) {
            const Clock::time_point deadline{Clock::duration(deadline_.load())};
            if (w.waitChangeUntil(seen, st, deadline)) return true;
            if (st.stop_requested()) return false;
            if (Clock::now() >= Clock::time_point{Clock::duration(deadline_.load())} && !stopped_) {
                target_.request_stop();
                return false;
            }
        }
    }

private:
    const Clock::duration period_;
    std::stop_source target_;
    std::atomic<Clock::rep> deadline_;
    std::atomic<bool> stopped_{false};
};

// What the session hands its writer task once the handshake is done and "hello" is out.
struct WriterStart {
    Wakeup wake;  // the connection, `out` and `repair` all notify it
    std::atomic<WsConn*> conn{nullptr};
};

Msg helloMsg() {
    Msg m;
    m.Type = "hello";
    m.AgentVersion = std::string(agentVersion);
    return m;
}

// Keeps the watchdog from the start of the dial; once connected, also sends what the overlay
// queues on `out` until the session ends, or takes a re-pair signal.
void writerTask(WriterStart& start, Overlay& ov, SignalQueue& repair, Watchdog& alive,
                std::stop_source cancel, std::atomic<bool>& repaired) {
    const std::stop_token st = cancel.get_token();
    Wakeup& w = start.wake;
    for (;;) {
        const auto seen = w.generation();
        if (st.stop_requested()) return;
        if (start.conn.load()) break;
        if (!alive.waitChange(w, seen, st)) return;
    }
    WsConn& conn = *start.conn.load();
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
        if (!alive.waitChange(w, seen, st)) return;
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
    std::atomic<bool> repaired{false};
    WriterStart writerStart;
    std::jthread writer([&writerStart, &ov, &deps, &alive, cancel, &repaired] {
        writerTask(writerStart, ov, *deps.repair, alive, cancel, repaired);
    });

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
        writer.join();
        if (dialed.error.httpStatus == 401) return {false, errUnpaired};
        return {false, dialed.error.err};
    }
    WsConn& conn = *dialed.conn;
    LinkNudge::Hold nudged(deps.nudge, cancel);

    conn.setReadLimit(maxMessageBytes);
    setStatus("Connected", true);
    (void)conn.writeText(encodeMsgLine(helloMsg()), cancel.get_token());

    writerStart.conn = &conn;
    writerStart.wake.notify();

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
