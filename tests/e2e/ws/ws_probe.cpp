// A small WebSocket client driven by the peers in this folder: it dials, says "hello", echoes what
// it reads and prints one line per event, so a peer script can check both sides of the wire. It
// runs the link as the agent does: one thread, the socket's one wait.
//   ws_probe URL [--limit N] [--header NAME:VALUE]... [--cancel-after MS] [--close-timeout MS]
// Text "closewith" makes it close with 1007 "failed to unmarshal JSON".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/link.h"
#include "net/link_net.h"

using namespace vrel;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_probe URL [options]\n");
        return 64;
    }
    LinkDialRequest req;
    req.url = argv[1];
    std::size_t limit = 4096;
    long cancelAfter = -1;
    auto closeTimeout = std::chrono::milliseconds(5000);
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--limit") {
            limit = std::strtoul(val.c_str(), nullptr, 10);
        } else if (opt == "--header") {
            auto colon = val.find(':');
            req.headers.emplace_back(val.substr(0, colon), val.substr(colon + 1));
        } else if (opt == "--cancel-after") {
            cancelAfter = std::strtol(val.c_str(), nullptr, 10);
        } else if (opt == "--close-timeout") {
            closeTimeout = std::chrono::milliseconds(std::strtol(val.c_str(), nullptr, 10));
        }
    }

    LinkNet net = net::linkNet();
    std::stop_source stop;
    std::stop_callback wakeOnStop(stop.get_token(), [&net] { net.wake->set(); });
    std::jthread canceller;
    if (cancelAfter >= 0) {
        canceller = std::jthread([&stop, cancelAfter](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, st, std::chrono::milliseconds(cancelAfter), [] { return false; })) {
                if (!st.stop_requested()) stop.request_stop();
            }
        });
    }

    using Clock = Link::Clock;
    req.deadline = Clock::now() + std::chrono::hours(1);
    req.period = std::chrono::hours(1);
    req.st = stop.get_token();
    LinkDialResult d = dialLink(net, req);
    if (!d.link) {
        std::printf("dial-error %d %s\n", d.httpStatus, d.err.text().c_str());
        return 2;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    Link& link = *d.link;
    WsClient& ws = link.ws();
    ws.setReadLimit(limit);
    (void)ws.sendText("hello");
    (void)link.flush();
    std::optional<Clock::time_point> closeBy;
    for (;;) {
        for (WsClientEvent ev = ws.next(); ev.kind != WsClientEvent::Kind::none; ev = ws.next()) {
            if (ev.kind == WsClientEvent::Kind::ended) {
                (void)link.flush();
                if (closeBy) {
                    std::printf("closed-with\n");
                } else {
                    std::printf("read-error %s\n", ev.err.text().c_str());
                }
                return 0;
            }
            if (ev.kind == WsClientEvent::Kind::ping) {
                std::printf("ping %zu\n", ev.data.size());
            } else if (ev.kind == WsClientEvent::Kind::message) {
                std::string payload(ev.data.begin(), ev.data.end());
                if (ev.opcode == WsOpcode::binary) {
                    std::printf("binary %zu\n", payload.size());
                    (void)ws.sendText("echo-binary:" + std::to_string(payload.size()));
                } else if (payload == "closewith") {
                    ws.close(wsCloseInvalidData, "failed to unmarshal JSON");
                    closeBy = Clock::now() + closeTimeout;
                } else {
                    std::printf("text %zu\n", payload.size());
                    (void)ws.sendText("echo:" + payload);
                }
            }
            std::fflush(stdout);
            // Each answer goes out before the next event is read, as a peer script expects.
            (void)link.flush();
        }
        if (Error e = link.flush()) {
            std::printf("read-error %s\n", e.text().c_str());
            return 0;
        }
        if (closeBy && Clock::now() >= *closeBy) {
            std::printf("closed-with\n");
            return 0;
        }
        if (link.wait(closeBy.value_or(Clock::now() + std::chrono::hours(1))).readable) {
            if (Error e = link.readSome()) {
                std::printf("read-error %s\n", e.text().c_str());
                return 0;
            }
        }
    }
}
