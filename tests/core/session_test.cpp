#include "core/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/link.h"
#include "protocol/protocol.h"
#include "ws_test_pipe.h"

using namespace vrel;
using namespace vrel::wstest;
using namespace std::chrono_literals;

namespace {

// A session running on its own thread; the test plays the service meanwhile.
class Running {
public:
    template <class F>
    explicit Running(F f)
        : thread_([this, f] {
              SessionResult r = f();
              std::lock_guard lock(m_);
              result_ = r;
              cv_.notify_all();
          }) {}
    // True once the session has returned, waiting up to `timeout` for it.
    bool ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    }
    SessionResult get() {
        EXPECT_TRUE(ended(std::chrono::seconds(10))) << "the session did not end";
        std::lock_guard lock(m_);
        return result_.value_or(SessionResult{});
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<SessionResult> result_;
    std::jthread thread_;  // last: joined first
};

const std::string helloLine = "{\"type\":\"hello\",\"agentVersion\":\"0.1.0\"}\n";

// The service's end of one session, played by the test over an in-memory link.
struct Rig {
    std::shared_ptr<PipeHub> hub = std::make_shared<PipeHub>();
    Overlay ov{[] { return TimePoint{}; }};  // its clock is never looked at here
    SignalQueue repair{1};
    std::string serverURL = "https://svc.example/base";
    std::chrono::nanoseconds watchdog = 10s;  // out of the way unless a test is about it
    int failWriteAt = 0;                      // the n-th send fails (1 = the handshake request, 2 = "hello", ...)
    int stallWritesFrom = 0;                  // a service that stops reading from the n-th send on
    std::function<void()> onFirstAbort;       // runs where the session first drops the connection
    std::function<void()> onFailedWrite;      // runs as the send of failWriteAt fails
    LinkNudge* nudge = nullptr;
    std::optional<proxy::Endpoint> proxy;  // the proxy the platform names, if any
    std::function<std::unique_ptr<TlsEngine>()> makeTls = [] { return std::make_unique<ClearTls>(); };
    static constexpr const char* localAddress = "192.0.2.10";  // the link's own, as the socket says

    std::mutex m;
    std::vector<std::string> statuses;
    std::string dialedHost;
    std::uint16_t dialedPort = 0;
    std::string tlsHost;
    int dials = 0;

    Bytes clientBytes;  // what the client wrote, not yet consumed

    SessionResult run(const std::string& token = "tok") {
        LinkConfig d;
        d.serverURL = serverURL;
        d.repair = &repair;
        d.watchdog = watchdog;
        d.closeWait = 200ms;
        d.nudge = nudge;
        d.random = countingRandom();
        d.net.wake = std::make_shared<PipeHub::Wake>(hub);
        d.net.connect = [this](const std::string& host, std::uint16_t port, Clock::time_point, std::stop_token,
                               DialStep&) -> Result<std::unique_ptr<LinkSocket>> {
            std::lock_guard lock(m);
            ++dials;
            dialedHost = host;
            dialedPort = port;
            PipeHub::Conn& c = hub->conn();
            c.local = localAddress;
            c.failSendAt = failWriteAt;
            c.stallFrom = stallWritesFrom;
            c.onGone = onFirstAbort;
            c.onFailedSend = onFailedWrite;
            return {hub->socket(), {}};
        };
        d.net.tls = [this](const std::string& host) {
            std::lock_guard lock(m);
            tlsHost = host;
            return makeTls();
        };
        if (proxy) {
            d.net.proxyFor = [this](proxy::Scheme, const std::string&, std::uint16_t, Clock::time_point,
                                    std::stop_token) -> Result<std::optional<proxy::Endpoint>> {
                return {this->proxy, {}};
            };
        }
        StatusCallback setStatus = [this](std::string_view title, bool on) {
            std::lock_guard lock(m);
            statuses.push_back(std::string(title) + (on ? " on" : " off"));
        };
        return session(token, ov, setStatus, d);
    }
    std::unique_ptr<Running> start(const std::string& token = "tok") {
        return std::make_unique<Running>([this, token] { return run(token); });
    }
    // A session past its handshake and its "hello"; the test speaks as the service from here.
    std::unique_ptr<Running> startGreeted() {
        auto done = start();
        accept();
        request();
        EXPECT_EQ(frame()->text(), helloLine);
        return done;
    }

    void send(const Bytes& b) { hub->put(b); }
    void sendText(std::string_view json) { send(serverFrame(WsOpcode::text, json)); }
    void abortStream() { hub->end(); }
    // Waits, bounded, until a send of the session is held up.
    bool writerStalled(std::chrono::milliseconds timeout = 5s) { return hub->waitStalled(timeout); }
    void accept() { send(bytes(goodAnswer(countingKey))); }
    void hangUp() { hub->end(); }

    // The handshake request, once it has arrived whole.
    std::string request(std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string text(clientBytes.begin(), clientBytes.end());
            if (auto end = text.find("\r\n\r\n"); end != std::string::npos) {
                clientBytes.erase(clientBytes.begin(), clientBytes.begin() + std::ptrdiff_t(end + 4));
                return text.substr(0, end + 4);
            }
            if (!more(deadline)) return text;
        }
    }
    // The client's next frame; nothing when it dropped the connection or the time-out passed.
    std::optional<ClientFrame> frame(std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t n = 2; n <= clientBytes.size(); ++n) {
                auto fs = parseClientFrames(Bytes(clientBytes.begin(), clientBytes.begin() + std::ptrdiff_t(n)));
                if (fs && fs->size() == 1) {
                    clientBytes.erase(clientBytes.begin(), clientBytes.begin() + std::ptrdiff_t(n));
                    return fs->front();
                }
            }
            if (!more(deadline)) return std::nullopt;
        }
    }
    // True when the client dropped the connection within `timeout` without writing anything more.
    bool droppedSilently(std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (more(deadline)) {
        }
        return clientBytes.empty() && hub->clientGone();
    }
    bool more(std::chrono::steady_clock::time_point deadline) {
        Bytes b = hub->take(deadline);
        if (b.empty()) return false;
        clientBytes.insert(clientBytes.end(), b.begin(), b.end());
        return true;
    }

    std::vector<Msg> posted() {
        std::vector<Msg> out;
        while (auto m = ov.in.tryTake()) out.push_back(*m);
        return out;
    }
};

Msg msg(std::string type, std::string id = "", std::string message = "", std::int64_t rem = 0) {
    Msg m;
    m.Type = std::move(type);
    m.TimerID = std::move(id);
    m.Message = std::move(message);
    m.RemainingS = rem;
    return m;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

void expectClose(const std::optional<ClientFrame>& f, std::uint16_t code, std::string_view reason) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, WsOpcode::close);
    EXPECT_EQ(f->closeCode(), code);
    EXPECT_EQ(f->closeReason(), reason);
}

}  // namespace

TEST(SessionURL, OnlyALowerCaseHttpPrefixBecomesWs) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://vrel.family", "wss://vrel.family/ws"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
        {"https://host/base/path", "wss://host/base/path/ws"},
        {"HTTPS://host", "wsHTTPS://host/ws"},
        {"ws://host", "wsws://host/ws"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sessionURL(in), want) << in;
}

TEST(Session, DialsWithTheBearerTokenAndSendsHelloBeforeQueuedReplies) {
    Rig r;
    // Queued while offline: they go out after "hello", oldest first.
    r.ov.out.tryPut(msg("ack", "t1"));
    r.ov.out.tryPut(msg("dismiss", "t0"));
    r.accept();
    auto done = r.start("s3cret-token");

    std::string req = r.request();
    EXPECT_EQ(req.rfind("GET /base/ws HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer s3cret-token\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Sec-WebSocket-Extensions"), std::string::npos);
    EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), std::string::npos);

    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        auto f = r.frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, WsOpcode::text);
        texts.push_back(f->text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{helloLine, "{\"type\":\"ack\",\"timerId\":\"t1\"}\n",
                                               "{\"type\":\"dismiss\",\"timerId\":\"t0\"}\n"}));
    // A reply queued while connected goes out too.
    r.ov.out.tryPut(msg("ack", "t2"));
    auto f = r.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text(), "{\"type\":\"ack\",\"timerId\":\"t2\"}\n");

    r.hangUp();
    ASSERT_TRUE(done->ended(5s));
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_TRUE(res.err);
    EXPECT_FALSE(res.err == errUnpaired);
    EXPECT_EQ(r.statuses, (std::vector<std::string>{"Connected on"}));
    EXPECT_EQ(r.dialedHost, "svc.example");
    EXPECT_EQ(r.dialedPort, 443);
    EXPECT_EQ(r.tlsHost, "svc.example");
}

TEST(Session, DialFailures) {
    struct Case {
        std::string answer;
        bool unpaired;
    };
    const Case cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true},
        // Only a whole 401 answer refuses the token: one refused for its size is a failed dial.
        {"HTTP/1.1 401 Unauthorized\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n", false},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n",
         false},
        {goodAnswer(countingKey)
             .insert(goodAnswer(countingKey).size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.send(bytes(c.answer));
        SessionResult res = r.run("s3cret-token");
        EXPECT_FALSE(res.connected) << c.answer;
        EXPECT_EQ(res.err == errUnpaired, c.unpaired) << c.answer;
        EXPECT_TRUE(res.err) << c.answer;
        // Dial errors are logged by the supervisor: they must not carry the token.
        EXPECT_EQ(res.err.text().find("s3cret"), std::string::npos) << res.err.text();
        EXPECT_TRUE(r.statuses.empty());
        r.request();
        EXPECT_TRUE(r.droppedSilently(1s)) << c.answer;  // nothing after the request
    }

    // An address whose scheme is not http(s) in lower case gives no ws URL: nothing is dialled.
    for (const std::string url : {"HTTPS://svc.example", "ws://svc.example"}) {
        Rig r;
        r.serverURL = url;
        SessionResult res = r.run();
        EXPECT_FALSE(res.connected);
        EXPECT_TRUE(res.err);
        EXPECT_FALSE(res.err == errUnpaired);
        EXPECT_EQ(r.dials, 0) << url;
    }
}

TEST(Session, MessagesAreFilteredBeforeTheyReachTheOverlay) {
    Rig r;
    r.accept();
    const std::string zh140 = repeat("\xE8\xAE\xA1", 140);  // 140 code points, 420 bytes
    struct Case {
        std::string json;
        bool posted;
    };
    const Case cases[] = {
        {R"({"type":"timer.start","timerId":"a","message":"go","remainingS":60,"agentVersion":"9"})", true},
        {R"({"type":"timer.start","timerId":"b","remainingS":-1})", false},
        {R"({"type":"timer.start","timerId":"c","remainingS":0})", true},
        {R"({"type":"timer.start","timerId":"d","remainingS":86400})", true},
        {R"({"type":"timer.start","timerId":"e","remainingS":86401})", false},
        {R"({"type":"timer.start","timerId":"f","message":")" + zh140 + R"(","remainingS":5})", true},
        {R"({"type":"timer.start","timerId":"g","message":")" + zh140 + R"(x","remainingS":5})", false},
        {R"({"type":"whatever","extra":{"nested":[1,2]}})", true},
        {"null", true},
    };
    for (const Case& c : cases) r.sendText(c.json);
    // Exactly 4096 bytes is still read.
    const std::string big = R"({"type":"pad","timerId":")" + std::string(4096 - 27, 'p') + R"("})";
    ASSERT_EQ(big.size(), 4096u);
    r.sendText(big);
    r.hangUp();
    SessionResult res = r.run();
    EXPECT_TRUE(res.connected);

    std::vector<Msg> want;
    for (const Case& c : cases) {
        if (!c.posted) continue;
        Msg m;
        ASSERT_FALSE(decodeMsg(c.json, m)) << c.json;
        want.push_back(m);
    }
    Msg m;
    ASSERT_FALSE(decodeMsg(big, m));
    want.push_back(m);
    EXPECT_EQ(r.posted(), want);
    EXPECT_EQ(want[0].AgentVersion, "9");  // all five fields are handed on
}

TEST(Session, EndingsAndWhatGoesOnTheWire) {
    // A message that does not decode: close 1007, the service's close awaited, then dropped.
    {
        Rig r;
        r.accept();
        r.sendText(R"({"type":"timer.start","timerId":"ok","remainingS":5})");
        r.sendText(R"({"type":"timer.start","timerId":123})");
        auto done = r.start();
        r.request();
        EXPECT_EQ(r.frame()->text(), helloLine);
        expectClose(r.frame(), 1007, "failed to unmarshal JSON");
        EXPECT_TRUE(r.droppedSilently(2s));
        SessionResult res = done->get();
        EXPECT_TRUE(res.connected);
        EXPECT_TRUE(res.err);
        EXPECT_FALSE(res.err == errUnpaired);
        EXPECT_EQ(r.posted().size(), 1u);
    }
    // A close frame from the service is echoed.
    {
        Rig r;
        r.accept();
        r.send(closeFrame(4000, "bye now"));
        auto done = r.start();
        r.request();
        EXPECT_EQ(r.frame()->text(), helloLine);
        expectClose(r.frame(), 4000, "bye now");
        SessionResult res = done->get();
        EXPECT_TRUE(res.connected);
        EXPECT_TRUE(res.err);
        EXPECT_FALSE(res.err == errUnpaired);
    }
    // A message over 4096 bytes: close 1009.
    {
        Rig r;
        r.accept();
        r.sendText(R"({"type":"pad","timerId":")" + std::string(4097 - 27, 'p') + R"("})");
        auto done = r.start();
        r.request();
        EXPECT_EQ(r.frame()->text(), helloLine);
        expectClose(r.frame(), 1009, "read limited at 4097 bytes");
        SessionResult res = done->get();
        EXPECT_TRUE(res.connected);
        EXPECT_TRUE(r.posted().empty());
    }
}

TEST(Session, FailedHelloAloneDoesNotEndTheSession) {
    Rig r;
    r.failWriteAt = 2;  // "hello"
    r.accept();
    auto done = r.start();
    r.request();
    r.sendText(R"({"type":"timer.start","timerId":"x","remainingS":9})");
    r.ov.out.tryPut(msg("ack", "x"));
    auto f = r.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text(), "{\"type\":\"ack\",\"timerId\":\"x\"}\n");
    EXPECT_FALSE(done->ended(0ms));
    r.hangUp();
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_EQ(r.posted().size(), 1u);
}

// The watchdog at a scaled period P (75 s in production): at60 stands for 60 s.
constexpr auto P = 1000ms;
constexpr auto at60 = P * 60 / 75;

// Every way a connected session ends with the connection dropped and no close frame: what sets it
// off once "hello" is out, how long the session must still be up after that, and its error.
TEST(Session, EndingsWithoutACloseFrame) {
    const std::string unpaired = "(unpaired)";
    const std::string silence = "nothing heard from the service for 1s";
    const std::string stuck = "the service took none of the agent's bytes for 1s";
    struct Ending {
        const char* trigger;
        std::function<void(Rig&)> before;  // before the dial
        std::function<void(Rig&, LinkNudge&)> act;
        std::chrono::milliseconds upFor;  // still up this long after `act`
        std::string error;
        // Gone this soon after `act`: at once is well inside the watchdog's period.
        std::chrono::milliseconds endsWithin = P / 2;
    };
    auto none = [](Rig&) {};
    auto ack = [](Rig& r) { r.ov.out.tryPut(msg("ack", "x")); };
    // A service that stopped reading: the first reply after "hello" never gets out.
    auto stall = [](Rig& r) { r.stallWritesFrom = 3; };
    auto stalled = [ack](Rig& r) {
        ack(r);
        ASSERT_TRUE(r.writerStalled());
    };
    const Ending endings[] = {
        {"re-pair", none, [](Rig& r, LinkNudge&) { r.repair.tryPut(Signal{}); }, 0ms, unpaired},
        {"re-pair chosen while the dialog was open", [](Rig& r) { r.repair.tryPut(Signal{}); }, [](Rig&, LinkNudge&) {},
         0ms, unpaired},
        {"a failed reply write", [](Rig& r) { r.failWriteAt = 3; }, [ack](Rig& r, LinkNudge&) { ack(r); }, 0ms,
         "injected write failure"},
        // The signal is this session's even when the write's failure ends it first: the pairing
        // window then comes with no back-off and no log line before it.
        {"re-pair chosen as a reply's write fails",
         [](Rig& r) {
             r.failWriteAt = 3;
             r.onFailedWrite = [&r] { r.repair.tryPut(Signal{}); };
         },
         [ack](Rig& r, LinkNudge&) { ack(r); }, 0ms, unpaired},
        {"a resume", none, [](Rig&, LinkNudge& n) { EXPECT_TRUE(n.resumed()); }, 0ms, "resumed from sleep"},
        {"the link's own address gone", none,
         [](Rig&, LinkNudge& n) {
             EXPECT_TRUE(n.addressChanged({AddressChange::Kind::deleted, Rig::localAddress}));
         },
         0ms, "network changed"},
        {"a blocked writer, then silence", stall, [stalled](Rig& r, LinkNudge&) { stalled(r); }, P / 2, silence, 3 * P},
        // The ping moves the watchdog on, but not the deadline of the write held up since the ack.
        {"a blocked writer, then a ping", stall,
         [stalled](Rig& r, LinkNudge&) {
             stalled(r);
             std::this_thread::sleep_for(at60);
             r.send(serverFrame(WsOpcode::ping, "late"));
         },
         0ms, stuck, P},
        // A service that stopped reading and pings on: the pings alone never keep the link.
        {"a blocked writer, and pings all along", stall,
         [stalled](Rig& r, LinkNudge&) {
             stalled(r);
             for (int i = 0; i < 3; ++i) {
                 std::this_thread::sleep_for(P / 2);
                 r.send(serverFrame(WsOpcode::ping, "on"));
             }
         },
         0ms, stuck, P},
        {"a blocked writer, then re-pair", stall,
         [stalled](Rig& r, LinkNudge&) {
             stalled(r);
             r.repair.tryPut(Signal{});
         },
         0ms, unpaired},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.trigger);
        Rig r;
        LinkNudge nudge;
        r.nudge = &nudge;
        r.watchdog = P;
        e.before(r);
        r.accept();
        auto done = r.start();
        r.request();
        EXPECT_EQ(r.frame()->text(), helloLine);
        e.act(r, nudge);
        if (e.upFor > 0ms) {
            EXPECT_FALSE(done->ended(e.upFor));
        }
        EXPECT_TRUE(r.droppedSilently(e.endsWithin));
        if (!done->ended(e.endsWithin)) {
            r.abortStream();  // so that the test fails instead of hanging
            FAIL() << "the session did not end";
        }
        SessionResult res = done->get();
        EXPECT_TRUE(res.connected);
        if (e.error == unpaired) {
            EXPECT_TRUE(res.err == errUnpaired) << res.err.text();
            EXPECT_EQ(r.repair.size(), 0u);
        } else {
            EXPECT_EQ(res.err.text(), e.error);
        }
        // The session has let go: a later nudge finds nothing to end.
        EXPECT_FALSE(nudge.resumed());
    }
}

// The read failed on its own, and a nudge came in the moment before the session had acted on
// that: the read's error stands, and the nudge starts no quiet period.
TEST(SessionNudge, ComingAfterTheReadsOwnFailureItTakesNoCredit) {
    Rig r;
    LinkNudge nudge;
    r.nudge = &nudge;
    r.onFirstAbort = [&] { nudge.addressChanged({AddressChange::Kind::deleted, Rig::localAddress}); };
    r.accept();
    auto done = r.start();
    r.request();
    EXPECT_EQ(r.frame()->text(), helloLine);
    r.hangUp();
    SessionResult res = done->get();
    EXPECT_EQ(res.err.text(), "WebSocket connection ended without a close frame");
    // No quiet period began: the next session's address going ends it at once.
    std::stop_source next;
    LinkNudge::Hold hold(&nudge, next, Rig::localAddress);
    EXPECT_TRUE(nudge.addressChanged({AddressChange::Kind::deleted, Rig::localAddress}));
}

TEST(SessionNudge, AnAddressGoneLeavesADiallingSessionAlone) {
    Rig r;
    LinkNudge nudge;
    r.nudge = &nudge;
    auto done = r.start();
    r.request();  // the handshake is under way, its answer not yet sent
    EXPECT_FALSE(nudge.addressChanged({AddressChange::Kind::deleted, Rig::localAddress}));
    r.accept();
    EXPECT_EQ(r.frame()->text(), helloLine);
    EXPECT_FALSE(done->ended(300ms));
    // Nothing was ended while dialling, so no quiet period holds this change back.
    EXPECT_TRUE(nudge.addressChanged({AddressChange::Kind::deleted, Rig::localAddress}));
    EXPECT_TRUE(r.droppedSilently(5s));
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_EQ(res.err.text(), "network changed");
}

// A resume while the handshake waits for its answer ends the dial, and says the next one is
// worth making at once.
TEST(SessionNudge, AResumeEndsADial) {
    Rig r;
    LinkNudge nudge;
    r.nudge = &nudge;
    auto done = r.start();
    r.request();
    EXPECT_TRUE(nudge.resumed());
    EXPECT_TRUE(r.droppedSilently(5s));
    SessionResult res = done->get();
    EXPECT_FALSE(res.connected);
    EXPECT_TRUE(res.dialCutShort);
    EXPECT_EQ(res.err.text(), "resumed from sleep");
    EXPECT_FALSE(nudge.resumed());  // let go
}

TEST(SessionWatchdog, PingsAndMessagesThatDecodeKeepItAlive) {
    Rig r;
    r.watchdog = P;
    r.accept();
    auto done = r.start();
    r.request();
    EXPECT_EQ(r.frame()->text(), helloLine);
    // Ping, ping, then a message that is ignored for its length: each re-arms the watchdog.
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(at60);
        r.send(serverFrame(WsOpcode::ping, "p" + std::to_string(i)));
        auto pong = r.frame(2s);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, WsOpcode::pong);
    }
    std::this_thread::sleep_for(at60);
    r.sendText(R"({"type":"timer.start","message":")" + std::string(141, 'x') + R"(","remainingS":5})");
    std::this_thread::sleep_for(at60);
    r.sendText(R"({"type":"timer.start","timerId":"alive","remainingS":5})");
    // Handed to the overlay: the session has read it, and it moved the deadline on.
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         r.ov.in.size() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(done->ended(0ms));  // 3.2 P after the dial
    std::vector<Msg> got = r.posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].TimerID, "alive");

    // Silence after that: dropped without a close frame, P after the last message.
    EXPECT_TRUE(r.droppedSilently(3s));
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_FALSE(res.err == errUnpaired);
}

TEST(SessionWatchdog, PingsTooFarApartLoseTheSession) {
    Rig r;
    r.watchdog = P;
    r.accept();
    auto done = r.start();
    r.request();
    EXPECT_EQ(r.frame()->text(), helloLine);
    std::this_thread::sleep_for(at60);
    r.send(serverFrame(WsOpcode::ping, "1"));
    EXPECT_EQ(r.frame(2s)->opcode, WsOpcode::pong);
    // The next ping would come 80 after this one, too late: the session is still up well before the
    // deadline this ping set, and gone well past it.
    EXPECT_FALSE(done->ended(P / 2));
    EXPECT_TRUE(r.droppedSilently(2 * P));
    EXPECT_TRUE(done->get().connected);
}

TEST(SessionWatchdog, CountsFromTheStartOfTheDial) {
    // A handshake that takes 60 leaves 15 for the first ping: one at 60 after the handshake is late.
    Rig r;
    r.watchdog = P;
    auto done = r.start();
    r.request();
    std::this_thread::sleep_for(at60);
    r.accept();
    auto hello = r.frame(2s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text(), helloLine);
    EXPECT_TRUE(r.droppedSilently(at60));
    ASSERT_TRUE(done->ended(1s));
    EXPECT_TRUE(done->get().connected);

    // A handshake that never ends is cut off by the watchdog too.
    Rig slow;
    slow.watchdog = P;
    SessionResult res = slow.run();
    EXPECT_FALSE(res.connected);
    EXPECT_TRUE(res.err);
    EXPECT_FALSE(res.err == errUnpaired);
}

#ifdef __linux__
// Threads of this process, from the kernel's own list.
std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// The watchdog is a deadline of the link thread's one wait: a connected session runs on the thread
// that called it and no other, and the watchdog still ends it.
TEST(SessionWatchdog, NeedsNoThreadOfItsOwn) {
    Rig r;
    r.watchdog = P;
    const std::size_t before = threadCount();
    r.accept();
    auto done = r.start();  // the read loop's thread
    r.request();
    EXPECT_EQ(r.frame()->text(), helloLine);
    EXPECT_EQ(threadCount(), before + 1) << before;  // the session's own
    EXPECT_TRUE(r.droppedSilently(3s));
    EXPECT_TRUE(done->get().connected);
}
#endif

// With no overlay window nothing takes from the overlay's queue: the read loop must go on reading.
TEST(Session, AnOverlayWithNoWindowNeverBlocksTheReadLoop) {
    Rig r;
    r.ov.windowMissing("no desktop");
    auto done = r.start();
    r.accept();
    for (int i = 0; i < 100; ++i)
        r.sendText(R"({"type":"timer.start","timerId":"t)" + std::to_string(i) + R"(","remainingS":60})");
    r.hangUp();
    const bool ended = done->ended(5s);
    if (!ended) {
        while (r.ov.in.tryTake()) {  // let a stuck read loop go, so the test fails instead of hanging
        }
    }
    EXPECT_TRUE(ended) << "the read loop is stuck in post";
    EXPECT_TRUE(done->get().connected);
    EXPECT_EQ(r.ov.in.size(), 0u);
}

// A post waiting on a full queue (an overlay thread that no longer takes) is released when the
// session ends: by its watchdog, or by a re-pair.
TEST(Session, APostWaitingOnAFullOverlayQueueIsReleasedWhenTheSessionEnds) {
    for (const bool byRepair : {false, true}) {
        Rig r;
        r.watchdog = byRepair ? 10s : 300ms;
        auto done = r.start();
        r.accept();
        for (int i = 0; i < 20; ++i)
            r.sendText(R"({"type":"timer.start","timerId":"t)" + std::to_string(i) + R"(","remainingS":60})");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (r.ov.in.size() < r.ov.in.capacity() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(r.ov.in.size(), 16u);
        if (byRepair) r.repair.tryPut(Signal{});
        const bool ended = done->ended(5s);
        if (!ended) {
            while (r.ov.in.tryTake()) {
            }
            r.hangUp();
        }
        EXPECT_TRUE(ended) << "post kept the session " << (byRepair ? "after a re-pair" : "past its watchdog");
        const SessionResult res = done->get();
        EXPECT_TRUE(res.connected);
        EXPECT_EQ(res.err == errUnpaired, byRepair);
    }
}

namespace {

std::string timerLine(int i) {
    return R"({"type":"timer.start","timerId":"t)" + std::to_string(i) + R"(","remainingS":60})";
}

// Waits, bounded, until the overlay's queue is full: the session's next post finds no room.
bool overlayQueueFull(Rig& r, std::chrono::milliseconds bound = 5s) {
    Wakeup put;
    auto onPut = r.ov.in.subscribe(put);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::uint64_t seen = put.generation();
        if (r.ov.in.size() == r.ov.in.capacity()) return true;
        if (!put.waitChangeUntil(seen, {}, deadline)) return r.ov.in.size() == r.ov.in.capacity();
    }
}

}  // namespace

// While the overlay's queue is full, the replies the overlay queues meanwhile still go out: a burst
// of timers is acknowledged as the overlay works through it, not dropped by a full `out`.
TEST(Session, RepliesGoOutWhileAPostWaitsOnAFullOverlayQueue) {
    Rig r;
    auto done = r.startGreeted();
    for (int i = 0; i < 17; ++i) r.sendText(timerLine(i));
    (void)overlayQueueFull(r);
    ASSERT_EQ(r.ov.in.size(), 16u);
    // The overlay answers a timer it already had; `in` stays full.
    ASSERT_TRUE(r.ov.out.tryPut(msg("ack", "t0")));
    auto reply = r.frame(2s);
    ASSERT_TRUE(reply) << "the reply waited for room on the overlay's queue";
    EXPECT_EQ(reply->text(), "{\"type\":\"ack\",\"timerId\":\"t0\"}\n");
    // Room again: the seventeenth timer goes in.
    ASSERT_TRUE(r.ov.in.tryTake());
    (void)overlayQueueFull(r);
    std::vector<Msg> got = r.posted();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.back().TimerID, "t16");
    r.hangUp();
    EXPECT_TRUE(done->get().connected);
}

namespace {

// The next message posted to the overlay, waiting no longer than `bound`.
std::optional<Msg> postedWithin(Rig& r, std::chrono::milliseconds bound) {
    std::stop_source late;
    std::jthread timer([&late, bound](std::stop_token own) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, own, bound, [] { return false; }) && !own.stop_requested()) late.request_stop();
    });
    return r.ov.in.take(late.get_token());
}

const std::string timerJson = R"({"type":"timer.start","timerId":"late","remainingS":60})";

// TLS whose handshake is one exchange of words: it sends "CLIENT-HELLO" and is open once the peer
// has answered "SERVER-HELLO". Bytes then go through as they are.
class WordTls final : public ClearTls {
public:
    explicit WordTls(std::optional<Clock::time_point>& deadline) : deadline_(deadline) {}
    Error start(Clock::time_point deadline) override {
        deadline_ = deadline;
        out_ = bytes("CLIENT-HELLO");
        return {};
    }
    Error receive(std::span<const std::uint8_t> in) override {
        if (open_) return ClearTls::receive(in);
        got_.append(in.begin(), in.end());
        if (got_.size() < 12) return {};
        if (got_.substr(0, 12) != "SERVER-HELLO") return Error("TLS: no server hello");
        open_ = true;
        plain_.assign(got_.begin() + 12, got_.end());
        return {};
    }

private:
    std::optional<Clock::time_point>& deadline_;
    std::string got_;
};

}  // namespace

namespace {

// The ids of the next `n` messages posted to the overlay, each waited for within a bound.
std::vector<std::string> postedIds(Rig& r, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        auto m = postedWithin(r, 5s);
        if (!m) break;
        ids.push_back(m->TimerID);
    }
    return ids;
}

std::vector<std::string> timerIds(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("t" + std::to_string(i));
    return ids;
}

}  // namespace

// A message waits for room on a full overlay queue, with more behind it, for several watchdog
// periods: the service's pings, also those behind the waiting messages, are answered and keep the
// session up. Once the overlay takes, every message arrives once and in order, and only then does
// the end of the stream, which came meanwhile, end the session.
TEST(Session, PingsKeepTheSessionUpWhileAMessageWaitsForRoom) {
    Rig r;
    r.watchdog = 1s;  // a ping's round trip on a loaded machine stays well inside it
    auto done = r.startGreeted();
    const int timers = 20;
    for (int i = 0; i < timers; ++i) r.sendText(timerLine(i));
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - from < 2 * r.watchdog; ++i) {
        const std::string payload = "p" + std::to_string(i);
        r.send(serverFrame(WsOpcode::ping, payload));
        auto pong = r.frame(5s);
        ASSERT_TRUE(pong) << "ping " << i << " went unanswered";
        ASSERT_EQ(pong->opcode, WsOpcode::pong);
        ASSERT_EQ(pong->text(), payload);
        ASSERT_EQ(r.ov.in.size(), r.ov.in.capacity()) << "the overlay took nothing";
    }
    r.hangUp();
    EXPECT_EQ(postedIds(r, timers), timerIds(timers));
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_EQ(res.err.text(), "WebSocket connection ended without a close frame");
    EXPECT_TRUE(r.posted().empty()) << "a message was posted twice";
}

// While a message waits for room, a write the service holds up goes out as soon as it takes bytes
// again: the socket's wait serves it, not a wait on the overlay.
TEST(Session, AHeldReplyGoesOutWhileAMessageWaitsForRoom) {
    Rig r;
    r.stallWritesFrom = 3;  // the first reply after "hello"
    auto done = r.startGreeted();
    for (int i = 0; i < 17; ++i) r.sendText(timerLine(i));
    ASSERT_TRUE(overlayQueueFull(r));
    ASSERT_TRUE(r.ov.out.tryPut(msg("ack", "t0")));
    ASSERT_TRUE(r.writerStalled());
    r.hub->resumeReading();
    auto reply = r.frame(5s);
    ASSERT_TRUE(reply) << "the held reply waited for room on the overlay's queue";
    EXPECT_EQ(reply->text(), "{\"type\":\"ack\",\"timerId\":\"t0\"}\n");
    EXPECT_EQ(r.ov.in.size(), r.ov.in.capacity());
    r.hangUp();
    EXPECT_EQ(postedIds(r, 17), timerIds(17));
    EXPECT_TRUE(done->get().connected);
}

// A stream that fails while a message waits for room, with more behind it: every message read
// before the failure still reaches the overlay, in order, before the failure ends the session.
TEST(Session, AStreamThatFailsWhileAMessageWaitsLosesNoMessage) {
    Rig r;
    auto done = r.startGreeted();
    const int timers = 20;
    for (int i = 0; i < timers; ++i) r.sendText(timerLine(i));
    ASSERT_TRUE(overlayQueueFull(r));
    r.hub->breakStream(Error("read: connection reset"));
    EXPECT_EQ(postedIds(r, timers), timerIds(timers));
    SessionResult res = done->get();
    EXPECT_TRUE(res.connected);
    EXPECT_EQ(res.err.text(), "read: connection reset");
}

// A flood behind a message that waits for room stays in the socket beyond one read's worth: the
// service meets back-pressure, and a ping far behind is not reached before the watchdog ends it.
TEST(Session, AFloodBehindAWaitingMessageStaysInTheSocket) {
    Rig r;
    r.watchdog = 300ms;
    auto done = r.startGreeted();
    Bytes flood;
    for (int i = 0; flood.size() < 4 * Link::readBound; ++i) {
        const Bytes f = serverFrame(WsOpcode::text, timerLine(i));
        flood.insert(flood.end(), f.begin(), f.end());
    }
    r.send(concat({flood, serverFrame(WsOpcode::ping, "far")}));
    SessionResult res = done->get();
    EXPECT_EQ(res.err.text(), "nothing heard from the service for 0s");
    EXPECT_TRUE(r.droppedSilently()) << "the ping behind the flood was answered";
    EXPECT_GE(r.hub->unread(), flood.size() - 2 * Link::readBound);
}

// A service that stopped reading: the agent's writes are held up from its first reply on. What
// the service sends then is still read at once, whatever came before it.
TEST(SessionStalledWrites, ATimerSentWhileWritesAreHeldShowsAtOnce) {
    struct Row {
        const char* name;
        Bytes fromService;
    };
    const Row rows[] = {
        {"nothing first", serverFrame(WsOpcode::text, timerJson)},
        {"a ping first", concat({serverFrame(WsOpcode::ping, "p"), serverFrame(WsOpcode::text, timerJson)})},
        {"a close after", concat({serverFrame(WsOpcode::text, timerJson), closeFrame(1000, "bye")})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        r.watchdog = 60s;  // far beyond the bound below: only a prompt read passes
        r.stallWritesFrom = 3;
        r.accept();
        auto done = r.start();
        r.request();
        EXPECT_EQ(r.frame()->text(), helloLine);
        r.ov.out.tryPut(msg("ack", "earlier"));
        ASSERT_TRUE(r.writerStalled());
        const auto sent = Clock::now();
        r.send(row.fromService);
        std::optional<Msg> shown = postedWithin(r, 5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        ASSERT_TRUE(shown) << "the timer was not read while the write was held";
        std::printf("[ measured ] %s: the timer reached the overlay %lld ms after it was sent\n", row.name,
                    static_cast<long long>(took.count()));
        EXPECT_EQ(shown->TimerID, "late");
        r.hangUp();
        ASSERT_TRUE(done->ended(5s));
        EXPECT_TRUE(done->get().connected);
    }
}

// The dial carries its deadline through every step: a proxy that never answers CONNECT, a TLS
// handshake that never completes and a WebSocket handshake that never comes back each end the
// dial when the watchdog's period has passed, naming the step.
TEST(SessionDial, EachStepEndsByTheDeadlineAndSaysWhichItWas) {
    struct Row {
        const char* step;
        bool viaProxy;
        bool wordTls;
        Bytes peerSays;  // before it falls silent
        std::string error;
    };
    const Row rows[] = {
        {"tunnel", true, false, {}, "no answer from the proxy in 1s"},
        {"TLS", false, true, {}, "no TLS handshake with svc.example:443 in 1s"},
        {"TLS through the proxy", true, true, bytes("HTTP/1.1 200 OK\r\n\r\n"),
         "no TLS handshake with svc.example:443 in 1s"},
        {"WebSocket", false, false, {}, "no WebSocket handshake with svc.example:443 in 1s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        Rig r;
        r.watchdog = P;
        if (row.viaProxy) r.proxy = proxy::Endpoint{"proxy.lan", 3128};
        std::optional<Clock::time_point> tlsDeadline;
        if (row.wordTls) r.makeTls = [&tlsDeadline] { return std::make_unique<WordTls>(tlsDeadline); };
        r.send(row.peerSays);
        const auto t0 = Clock::now();
        auto done = r.start();
        if (!done->ended(10 * P)) {
            r.hangUp();  // so that the test fails instead of hanging
            FAIL() << "the dial outlived its deadline";
        }
        const auto took = Clock::now() - t0;
        SessionResult res = done->get();
        EXPECT_FALSE(res.connected);
        EXPECT_EQ(res.err.text(), row.error);
        EXPECT_GE(took, P);
        if (row.viaProxy) {
            EXPECT_EQ(r.dialedHost, "proxy.lan");
        }
        if (row.wordTls) {
            ASSERT_TRUE(tlsDeadline);
            EXPECT_GE(*tlsDeadline, t0 + P) << "TLS was not given the dial's deadline";
            EXPECT_LE(*tlsDeadline, t0 + took);
        }
    }
}

// Through a proxy and TLS, the bytes that came with the proxy's answer are TLS's, and the link
// then works as a direct one.
TEST(SessionDial, ThroughAProxyAndTls) {
    Rig r;
    r.proxy = proxy::Endpoint{"proxy.lan", 3128};
    std::optional<Clock::time_point> tlsDeadline;
    r.makeTls = [&tlsDeadline] { return std::make_unique<WordTls>(tlsDeadline); };
    r.send(concat({bytes("HTTP/1.1 200 Connection established\r\n\r\nSERVER-HELLO"), bytes(goodAnswer(countingKey)),
                   serverFrame(WsOpcode::text, timerJson)}));
    auto done = r.start();
    std::string sent = r.request();
    EXPECT_EQ(sent, proxy::connectRequest("svc.example", 443));
    const std::string hello = "CLIENT-HELLO";
    for (const auto until = Clock::now() + 5s; r.clientBytes.size() < hello.size() && r.more(until);) {
    }
    ASSERT_GE(r.clientBytes.size(), hello.size());
    EXPECT_EQ(std::string(r.clientBytes.begin(), r.clientBytes.begin() + std::ptrdiff_t(hello.size())), hello);
    r.clientBytes.erase(r.clientBytes.begin(), r.clientBytes.begin() + std::ptrdiff_t(hello.size()));
    EXPECT_EQ(r.request().rfind("GET /base/ws HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(r.frame()->text(), helloLine);
    std::optional<Msg> shown = postedWithin(r, 5s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->TimerID, "late");
    r.hangUp();
    EXPECT_TRUE(done->get().connected);
    EXPECT_EQ(r.dialedHost, "proxy.lan");
    EXPECT_EQ(r.tlsHost, "svc.example");
}

// Control first on the wire: while the service read nothing, replies waited on `out` and a ping
// came; once it reads again, the reply already on its way goes out whole, then the pong, then the
// rest in order.
TEST(SessionStalledWrites, ThePongOvertakesRepliesThatWaited) {
    Rig r;
    r.watchdog = 60s;
    r.stallWritesFrom = 3;
    r.accept();
    auto done = r.start();
    r.request();
    EXPECT_EQ(r.frame()->text(), helloLine);
    r.ov.out.tryPut(msg("ack", "a1"));
    ASSERT_TRUE(r.writerStalled());
    // `out` keeps its bound while the link is held up: what waits stays there, 16 at most.
    int queued = 0;
    for (int i = 2; i < 40; ++i) queued += r.ov.out.tryPut(msg("ack", "a" + std::to_string(i))) ? 1 : 0;
    EXPECT_EQ(queued, 16);
    r.send(concat({serverFrame(WsOpcode::ping, "p1"), serverFrame(WsOpcode::ping, "p2"),
                   serverFrame(WsOpcode::text, timerJson)}));
    ASSERT_TRUE(postedWithin(r, 5s));  // the pings have been read too
    // One more turn of the loop, so that whatever it would take from `out` has been taken.
    r.sendText(timerJson);
    ASSERT_TRUE(postedWithin(r, 5s));
    EXPECT_EQ(r.ov.out.size(), 16u) << "replies left `out` while the link was held up";
    r.hub->resumeReading();
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        auto f = r.frame();
        ASSERT_TRUE(f);
        got.push_back((f->opcode == WsOpcode::pong ? "pong " : "") + f->text());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"ack\",\"timerId\":\"a1\"}\n", "pong p2",
                                             "{\"type\":\"ack\",\"timerId\":\"a2\"}\n",
                                             "{\"type\":\"ack\",\"timerId\":\"a3\"}\n"}));
    r.hangUp();
    EXPECT_TRUE(done->get().connected);
}
