#include "core/session.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "core/watchdog.h"
#include "protocol/protocol.h"

namespace vrel {

const Error errUnpaired{"device is not paired"};

namespace {

// What the session hands its writer task once the handshake is done and "hello" is out.
struct WriterStart {
    Wakeup wake;  // the connection and `out` notify it
    std::atomic<WsConn*> conn{nullptr};
};

// A re-pair signal ends a connected session at once, even while the writer task is held up in a
// write to a service that stopped reading: its arrival raises the session's cancellation, which
// aborts that write, and the writer then takes the signal.
class StopOnSignal final : public Notifiable {
public:
    explicit StopOnSignal(std::stop_source s) : s_(std::move(s)) {}
    void notify() override { s_.request_stop(); }

private:
    std::stop_source s_;
};

Msg helloMsg() {
    Msg m;
    m.Type = "hello";
    m.AgentVersion = std::string(agentVersion);
    return m;
}

// Keeps the watchdog from the start of the dial; once connected, also sends what the overlay
// queues on `out` until the session ends, or takes a re-pair signal. Every wait here, the writes
// included (the connection's waits are limited by `alive`), ends by the watchdog's deadline.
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
    StopOnSignal stopOnRepair(cancel);
    auto onRepair = repair.subscribe(stopOnRepair);
    auto onOut = ov.out.subscribe(w);
    for (;;) {
        const auto seen = w.generation();
        if (repair.tryTake()) {
            repaired = true;
            cancel.request_stop();
            return;
        }
        if (st.stop_requested()) {
            // A signal put between the two checks raised this stop: it is this session's to take,
            // not the next back-off's.
            if (repair.tryTake()) repaired = true;
            return;
        }
        if (std::optional<Msg> m = ov.out.tryTake()) {
            if (conn.writeText(encodeMsgLine(*m), st)) cancel.request_stop();
            continue;
        }
        // Woken, stopped or expired: the top of the loop tells which.
        (void)alive.waitChange(w, seen, st);
    }
}

std::string wholeSeconds(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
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
    // From here on no read or write waits past the watchdog, whichever thread it is on.
    conn.limitWaits(&alive);
    LinkNudge::Hold nudged(deps.nudge, cancel, conn.localAddress());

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

    // A read that failed by itself ended the session, whatever raised the cancellation after
    // that; a cancelled read was ended by whichever raised it first (the writer's re-pair or
    // failed write, a nudge, the watchdog).
    const bool cancelled = ended == errWsReadCancelled;
    cancel.request_stop();
    conn.closeNow();
    const std::string nudgeReason = nudged.release(cancelled ? LinkNudge::Hold::ReadEnd::cancelled
                                                             : LinkNudge::Hold::ReadEnd::failedByItself);
    alive.stop();
    writer.join();
    if (repaired) return {true, errUnpaired};
    if (!nudgeReason.empty()) return {true, Error(nudgeReason)};
    if (cancelled && alive.fired()) {
        return {true, Error("nothing heard from the service for " + wholeSeconds(deps.watchdog))};
    }
    return {true, ended};
}

}  // namespace vrel
