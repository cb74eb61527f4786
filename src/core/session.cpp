#include "core/session.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "core/link.h"
#include "protocol/protocol.h"

namespace vrel {

// NOLINTNEXTLINE(cert-err58-cpp): an allocation that fails before main leaves no agent to run.
const Error errUnpaired{"device is not paired"};

namespace {

using Clock = LinkConfig::Clock;

std::string wholeSeconds(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// A put on `out` wakes the link thread.
class WakeOnPut final : public Notifiable {
public:
    explicit WakeOnPut(LinkWake& w) : w_(w) {}
    void notify() override { w_.set(); }

private:
    LinkWake& w_;
};

// A re-pair signal ends a connected session at once, also while a post waits on a full overlay
// queue: it raises the session's cancellation (which sets the wake), and the loop then takes it.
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

class Session {
public:
    Session(const std::string& token, Overlay& ov, const StatusCallback& setStatus, const LinkConfig& link,
            const std::stop_token& st)
        : token_(token),
          ov_(ov),
          setStatus_(setStatus),
          d_(link),
          wake_(*link.net.wake),
          outer_(st, [this] { cancel_.request_stop(); }),
          onCancel_(cancel_.get_token(), [this] { wake_.set(); }),
          alive_(d_.now() + d_.watchdog) {}

    SessionResult run() {
        SessionResult r = dial();
        if (!r.connected) return r;
        return connected();
    }

private:
    bool cancelled() const { return cancel_.stop_requested(); }

    SessionResult dialFailed(Error err) {
        SessionResult r{false, std::move(err)};
        if (std::string reason = dialNudge_->release(); !reason.empty()) {
            r.err = Error(reason);
            r.dialCutShort = true;
        }
        return r;
    }

    SessionResult dial() {
        // A resume while dialling ends the dial; the supervisor starts the next one at once.
        dialNudge_.emplace(d_.nudge, cancel_, std::string(), LinkNudge::Hold::Ends::onResumeOnly);
        LinkDialRequest req;
        req.url = sessionURL(d_.serverURL);
        req.headers = {{"Authorization", "Bearer " + token_}};
        req.random = d_.random;
        req.deadline = alive_;
        req.period = d_.watchdog;
        req.st = cancel_.get_token();
        req.now = d_.now;
        LinkDialResult r = dialLink(d_.net, req);
        if (!r.link) {
            if (r.httpStatus == 401) return dialFailed(errUnpaired);
            return dialFailed(r.err);
        }
        // A resume that raced the answer: the link was made across the sleep, and goes.
        if (std::string reason = dialNudge_->release(); !reason.empty()) return {false, Error(reason), true};
        dialNudge_.reset();
        link_ = std::move(r.link);
        return {true, {}};
    }

    SessionResult connected() {
        Link& link = *link_;
        WsClient& ws = link.ws();
        LinkNudge::Hold nudged(d_.nudge, cancel_, link.socket().localAddress());
        StopOnSignal stopOnRepair(cancel_);
        auto onRepair = d_.repair->subscribe(stopOnRepair);
        WakeOnPut wakeOnPut(wake_);
        auto onOut = ov_.out.subscribe(wakeOnPut);

        ws.setReadLimit(maxMessageBytes);
        setStatus_("Connected", true);
        (void)ws.sendText(encodeMsgLine(helloMsg()));
        // A failed write of "hello" does not end the session by itself: a broken link shows in
        // the reads soon enough.
        if (link.flush()) link.dropPending();

        bool repaired = false;
        Error ended;
        std::optional<Clock::time_point> closeBy;  // our close frame's answer is awaited until then
        enum class How { ended, cut } how = How::ended;
        for (;;) {
            // Everything the bytes read so far hold.
            bool done = false;
            for (;;) {
                WsClientEvent ev = ws.next();
                if (ev.kind == WsClientEvent::Kind::none) break;
                if (ev.kind == WsClientEvent::Kind::ended) {
                    if (!ended) ended = ev.err;
                    done = true;
                    break;
                }
                if (ev.kind == WsClientEvent::Kind::ping) {
                    alive_ = d_.now() + d_.watchdog;
                    continue;
                }
                if (ev.kind != WsClientEvent::Kind::message) continue;
                std::string_view text(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
                Msg m;
                if (Error e = decodeMsg(text, m)) {
                    ws.close(wsCloseInvalidData, "failed to unmarshal JSON");
                    ended = Error("failed to unmarshal JSON: " + e.text());
                    closeBy = d_.now() + d_.closeWait;
                    continue;
                }
                alive_ = d_.now() + d_.watchdog;
                if (countCodePoints(m.Message) > maxMessageChars) continue;
                if (m.RemainingS < 0 || m.RemainingS > maxRemainingS) continue;
                Error failed;
                if (!postWhileReplying(link, m, failed)) {
                    if (failed) {
                        if (!ended) ended = failed;
                    } else if (!cancelled()) {
                        ended = Error("nothing heard from the service for " + wholeSeconds(d_.watchdog));
                    }
                    how = How::cut;
                    done = true;
                    break;
                }
            }
            if (done) break;
            if (repairTaken(repaired) || cancelled()) {
                how = How::cut;
                break;
            }

            Error failed = sendReplies(link);
            if (failed) {
                if (!ended) ended = failed;
                how = How::cut;
                break;
            }

            const Clock::time_point now = d_.now();
            Clock::time_point until = alive_;
            if (closeBy) until = std::min(until, *closeBy);
            std::optional<Clock::time_point> stuckAt;
            if (auto since = link.waitingSince()) {
                stuckAt = *since + d_.watchdog;
                until = std::min(until, *stuckAt);
            }
            if (now >= alive_) {
                if (!closeBy) ended = Error("nothing heard from the service for " + wholeSeconds(d_.watchdog));
                how = How::cut;
                break;
            }
            if (stuckAt && now >= *stuckAt) {
                ended = Error("the service took none of the agent's bytes for " + wholeSeconds(d_.watchdog));
                how = How::cut;
                break;
            }
            if (closeBy && now >= *closeBy) {
                how = How::cut;
                break;
            }
            if (link.wait(until).readable) {
                if (Error e = link.readSome()) {
                    if (!ended) ended = e;
                    how = How::cut;
                    break;
                }
            }
        }

        if (how == How::ended) finish(link);
        const bool cutByStop = how == How::cut && cancelled();
        link_.reset();
        cancel_.request_stop();
        const std::string nudgeReason = nudged.release(cutByStop ? LinkNudge::Hold::ReadEnd::cancelled
                                                                 : LinkNudge::Hold::ReadEnd::failedByItself);
        // A signal that raced the ending is this session's to take, not the next back-off's.
        if (!repaired && cutByStop) repairTaken(repaired);
        if (repaired) return {true, errUnpaired};
        if (!nudgeReason.empty()) return {true, Error(nudgeReason)};
        if (!ended) ended = Error("nothing heard from the service for " + wholeSeconds(d_.watchdog));
        return {true, ended};
    }

    // What waits on `out` goes behind what the WebSocket already has, one at a time, so `out`
    // keeps its bound. Never waits.
    Error sendReplies(Link& link) {
        WsClient& ws = link.ws();
        for (;;) {
            if (Error e = link.flush()) return e;
            if (ws.closing() || ws.wantsToSend() || link.waitingSince()) return {};
            std::optional<Msg> m = ov_.out.tryTake();
            if (!m) return {};
            (void)ws.sendText(encodeMsgLine(*m));
        }
    }

    // Hands `m` to the overlay. While its queue is full the replies it queues meanwhile still go
    // out, so a burst of timers is acknowledged as the overlay works through it rather than
    // dropped by a full `out`. Gives up (false) at the watchdog's deadline, on a stop, or when a
    // write fails (`failed` set).
    bool postWhileReplying(Link& link, const Msg& m, Error& failed) {
        Wakeup moved;  // room on `in`, or a reply on `out`
        auto onRoom = ov_.in.subscribe(moved, BoundedQueue<Msg>::On::take);
        auto onReply = ov_.out.subscribe(moved);
        for (;;) {
            const std::uint64_t seen = moved.generation();
            if (ov_.tryPost(m)) return true;
            if ((failed = sendReplies(link))) return false;
            if (cancelled() || d_.now() >= alive_) return false;
            (void)moved.waitChangeUntil(seen, cancel_.get_token(), alive_);
        }
    }

    bool repairTaken(bool& repaired) {
        if (d_.repair->tryTake()) repaired = true;
        return repaired;
    }

    // The WebSocket ended by its protocol (a close frame, a violation): the close frame it queued
    // and TLS's close_notify go out, as far as the socket takes them before a deadline or a stop.
    void finish(Link& link) {
        link.shutdownTls();
        const Clock::time_point until = std::min(alive_, d_.now() + d_.closeWait);
        for (;;) {
            if (link.flush() || !link.waitingSince() || cancelled() || d_.now() >= until) return;
            if (link.wait(until).readable && link.readSome()) return;
        }
    }

    const std::string& token_;
    Overlay& ov_;
    const StatusCallback& setStatus_;
    const LinkConfig& d_;
    LinkWake& wake_;
    std::stop_source cancel_;
    std::stop_callback<std::function<void()>> outer_;
    std::stop_callback<std::function<void()>> onCancel_;
    Clock::time_point alive_;
    std::unique_ptr<Link> link_;
    std::optional<LinkNudge::Hold> dialNudge_;
};

}  // namespace

std::string sessionURL(std::string_view serverURL) {
    if (serverURL.starts_with("http")) serverURL.remove_prefix(4);
    std::string url = "ws";
    url.append(serverURL);
    url.append("/ws");
    return url;
}

SessionResult session(const std::string& token, Overlay& ov, const StatusCallback& setStatus, const LinkConfig& link,
                      const std::stop_token& st) {
    return Session(token, ov, setStatus, link, st).run();
}

}  // namespace vrel
