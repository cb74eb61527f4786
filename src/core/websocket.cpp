#include "core/websocket.h"

#include <array>
#include <atomic>
#include <mutex>

#include "wire/base64.h"
#include "wire/url.h"
#include "wire/ws_handshake.h"

namespace vrel {

const Error errWsReadCancelled{"WebSocket read cancelled"};

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Aborts a stream when a stop is requested, for as long as it lives; a default token does nothing.
struct AbortStream {
    Stream* stream;
    void operator()() const { stream->abort(); }
};
using AbortOnStop = std::stop_callback<AbortStream>;

}  // namespace

struct WsConn::Impl {
    Impl(StreamPtr s, DialOptions o, std::stop_token st)
        : stream(std::move(s)), opts(std::move(o)), dialToken(st), onDialStop(st, AbortStream{stream.get()}) {}

    StreamPtr stream;
    DialOptions opts;
    std::stop_token dialToken;
    AbortOnStop onDialStop;  // declared after `stream`, so it goes first

    std::mutex writeMu;
    bool closeSent = false;  // under writeMu

    std::atomic<Watchdog*> limit{nullptr};  // the bound of the connection's waits, if any

    // The reading side: only the reading thread touches these.
    WsDecoder decoder;
    std::vector<std::uint8_t> inbuf;
    std::size_t inpos = 0;
    Error failure;

    std::atomic<bool> dropped{false};

    void drop() {
        dropped = true;
        stream->abort();
    }
    // The same from the reading thread, once the connection is done with: the stream says goodbye
    // as its protocol has it (TLS close_notify) before it goes.
    void finish() {
        dropped = true;
        stream->close();
    }

    bool stopped(const std::stop_token& st) const { return st.stop_requested() || dialToken.stop_requested(); }

    // Writes one whole frame under the write lock. A close frame is the last frame ever written.
    Error writeFrame(WsOpcode op, std::span<const std::uint8_t> payload) {
        std::lock_guard lock(writeMu);
        if (closeSent) return Error("WebSocket connection is closing");
        if (op == WsOpcode::close) closeSent = true;
        WsMask mask;
        opts.random(mask);
        std::vector<std::uint8_t> frame = encodeWsFrame(op, payload, mask);
        return stream->write(frame);
    }

    // The next event from the stream, reading more bytes when the buffer runs dry.
    Result<WsEvent> nextEvent(const std::stop_token& st) {
        while (true) {
            WsEvent ev;
            std::span<const std::uint8_t> pending(inbuf.data() + inpos, inbuf.size() - inpos);
            inpos += decoder.feed(pending, ev);
            if (inpos == inbuf.size()) {
                inbuf.clear();
                inpos = 0;
            }
            if (ev.kind != WsEvent::Kind::none) return {std::move(ev), {}};

            std::array<std::uint8_t, 16 * 1024> chunk;
            Result<std::size_t> n = stream->read(chunk);
            if (stopped(st)) return {{}, errWsReadCancelled};
            if (dropped) return {{}, Error("WebSocket connection closed")};
            if (n.err) return {{}, n.err};
            if (n.value == 0) return {{}, Error("WebSocket connection ended without a close frame")};
            inbuf.insert(inbuf.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n.value));
        }
    }

    Result<WsMessage> fault(Error err) {
        failure = err;
        finish();
        return {{}, std::move(err)};
    }
};

WsConn::WsConn(StreamPtr stream, DialOptions opts, std::stop_token st)
    : impl_(std::make_unique<Impl>(std::move(stream), std::move(opts), std::move(st))) {}

WsConn::~WsConn() {
    if (impl_) impl_->drop();
}

void WsConn::setReadLimit(std::size_t limit) { impl_->decoder.setReadLimit(limit); }

Result<WsMessage> WsConn::read(std::stop_token st) {
    Impl& c = *impl_;
    if (c.failure) return {{}, c.failure};
    AbortOnStop onStop(st, AbortStream{c.stream.get()});
    while (true) {
        Result<WsEvent> r = c.nextEvent(st);
        if (r.err) return c.fault(r.err);
        WsEvent& ev = r.value;
        switch (ev.kind) {
            case WsEvent::Kind::message:
                return {WsMessage{ev.opcode, std::move(ev.payload)}, {}};
            case WsEvent::Kind::ping:
                // A failed pong shows up as a failed read soon enough.
                if (!c.opts.onPing || c.opts.onPing(ev.payload)) (void)c.writeFrame(WsOpcode::pong, ev.payload);
                break;
            case WsEvent::Kind::pong:
                break;
            case WsEvent::Kind::close: {
                std::vector<std::uint8_t> echo;
                std::string text = "WebSocket closed by the server without a status";
                if (ev.hasCode) {
                    echo = wsClosePayload(ev.code, ev.reason);
                    text = "WebSocket closed by the server: status " + std::to_string(ev.code);
                    if (!ev.reason.empty()) text += " (" + ev.reason + ")";
                }
                (void)c.writeFrame(WsOpcode::close, echo);
                return c.fault(Error(text));
            }
            case WsEvent::Kind::fail: {
                (void)c.writeFrame(WsOpcode::close, wsClosePayload(ev.code, ev.reason));
                if (ev.code == wsCloseTooBig) return c.fault(Error(ev.reason));
                return c.fault(Error("WebSocket protocol error: " + ev.reason));
            }
            case WsEvent::Kind::none:
                break;
        }
    }
}

Error WsConn::writeText(std::string_view text, std::stop_token st) {
    Impl& c = *impl_;
    AbortOnStop onStop(st, AbortStream{c.stream.get()});
    if (c.stopped(st)) return Error("WebSocket write cancelled");
    Error err = c.writeFrame(WsOpcode::text, bytesOf(text));
    if (err && c.stopped(st)) return Error("WebSocket write cancelled");
    return err;
}

void WsConn::closeWith(std::uint16_t code, std::string_view reason) {
    Impl& c = *impl_;
    if (c.writeFrame(WsOpcode::close, wsClosePayload(code, reason))) return c.drop();
    if (c.failure) return c.drop();

    // The server's close frame is awaited for closeTimeout at most, or less when the connection's
    // own limit comes first: a read still waiting then fails.
    std::stop_source late;
    std::stop_callback onLate(late.get_token(), AbortStream{c.stream.get()});
    Watchdog closing(c.opts.closeTimeout, late);
    Watchdog* outer = c.limit.load();
    if (!outer || closing.at() < outer->at()) c.stream->limitWaits(&closing);
    while (true) {
        Result<WsEvent> r = c.nextEvent({});
        if (r.err || r.value.kind == WsEvent::Kind::close || r.value.kind == WsEvent::Kind::fail) break;
    }
    c.failure = Error("WebSocket closed with status " + std::to_string(code));
    c.stream->limitWaits(c.limit.load());
    c.finish();
}

void WsConn::limitWaits(Watchdog* limit) {
    impl_->limit.store(limit);
    impl_->stream->limitWaits(limit);
}

std::string WsConn::localAddress() const { return impl_->stream->localAddress(); }

void WsConn::closeNow() { impl_->drop(); }

WsDialResult wsDial(std::stop_token st, std::string_view urlText, DialOptions opts) {
    auto fail = [](Error err, int status = 0) { return WsDialResult{nullptr, DialError{std::move(err), status}}; };

    Result<WsUrl> url = parseWsUrl(urlText);
    if (url.err) return fail(url.err);
    if (!opts.dialer) return fail(Error("WebSocket dial: no dialer"));

    std::array<std::uint8_t, 16> nonce;
    opts.random(nonce);
    std::string key = base64Encode(nonce);
    Result<std::string> request = buildWsRequest(url.value, key, opts.headers);
    if (request.err) return fail(request.err);

    Result<StreamPtr> stream =
        opts.dialer(url.value.host, url.value.port, url.value.secure ? Security::tls : Security::plain, st);
    if (stream.err) return fail(stream.err);
    if (st.stop_requested()) return fail(Error("WebSocket dial cancelled"));

    std::unique_ptr<WsConn> conn(new WsConn(std::move(stream.value), std::move(opts), st));
    WsConn::Impl& c = *conn->impl_;
    auto cancelledOr = [&](Error err) { return st.stop_requested() ? Error("WebSocket dial cancelled") : err; };

    if (Error err = c.stream->write(bytesOf(request.value))) return fail(cancelledOr(err));

    WsAnswerParser answer(key);
    std::array<std::uint8_t, 4096> chunk;
    while (!answer.done()) {
        Result<std::size_t> n = c.stream->read(chunk);
        if (n.err) return fail(cancelledOr(n.err));
        if (st.stop_requested()) return fail(Error("WebSocket dial cancelled"));
        if (n.value == 0) return fail(Error("connection ended during the WebSocket handshake"));
        std::span<const std::uint8_t> got(chunk.data(), n.value);
        std::size_t used = answer.feed(got);
        if (answer.done()) c.inbuf.assign(got.begin() + std::ptrdiff_t(used), got.end());
    }
    if (answer.err()) return fail(answer.err(), answer.status());
    return WsDialResult{std::move(conn), {}};
}

}  // namespace vrel
