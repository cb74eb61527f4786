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

// A put on `out` (a reply to send) or a take from `in` (room for a message) wakes the link thread.
class WakeLink final : public Notifiable {
public:
    explicit WakeLink(LinkWake& w) : w_(w) {}
    void notify() override { w_.set(); }

private:
    LinkWake& w_;
};

// A re-pair signal ends a connected session at once: it raises the session's cancellation (which
// sets the wake), and the loop then takes it.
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
        WakeLink wakeLink(wake_);
        auto onOut = ov_.out.subscribe(wakeLink);
        // A message that found `in` full waits here, and the ones behind it in the WebSocket, while
        // the loop goes on serving the socket: replies, held writes and the pings ahead.
        std::optional<Msg> pending;
        std::optional<BoundedQueue<Msg>::Subscription> onRoom;  // while one is pending
        // A read that failed while a message waited: the session ends with it once everything read
        // before it has been handed over.
        Error readFailed;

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
            if (pending && ov_.tryPost(*pending)) {
                pending.reset();
                onRoom.reset();
            }
            // While one waits, the messages behind it stay undecoded, so the service's flood meets
            // back-pressure; the pings among them are answered and keep the watchdog fed.
            if (pending && ws.takePingsAhead()) alive_ = d_.now() + d_.watchdog;
            // Everything the bytes read so far hold.
            bool done = false;
            while (!pending) {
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
                if (ov_.tryPost(m)) continue;
                // Subscribed before the second try, so that a take in between is not missed.
                onRoom.emplace(ov_.in, wakeLink, BoundedQueue<Msg>::On::take);
                if (ov_.tryPost(m)) {
                    onRoom.reset();
                    continue;
                }
                pending = std::move(m);
            }
            if (done) break;
            if (readFailed && !pending) {
                if (!ended) ended = readFailed;
                how = How::cut;
                break;
            }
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
            // While a message waits, what the WebSocket holds undecoded keeps the bound of one read.
            std::size_t room = Link::readBound;
            if (readFailed) {
                room = 0;
            } else if (pending) {
                room -= std::min(ws.buffered(), Link::readBound);
            }
            const LinkSocket::Ready ready = link.wait(until, room > 0 ? Link::Reads::take : Link::Reads::hold);
            // Held reads are still reported by a socket whose wait broke: after a failed read that
            // cannot wait any more, and otherwise a read of one byte finds it.
            if (ready.readable && readFailed) {
                if (!ended) ended = readFailed;
                how = How::cut;
                break;
            }
            if (ready.readable) {
                if (Error e = link.readSome(std::max<std::size_t>(room, 1))) {
                    if (pending) {
                        readFailed = e;
                        continue;
                    }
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
