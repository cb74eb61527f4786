// A small WebSocket client driven by the peers in this folder: it dials, says "hello", echoes what
// it reads and prints one line per event, so a peer script can check both sides of the wire.
//   ws_probe URL [--limit N] [--header NAME:VALUE]... [--cancel-after MS] [--close-timeout MS]
// Text "closewith" makes it close with 1007 "failed to unmarshal JSON".
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/websocket.h"
#include "net/dial.h"

using namespace vrel;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_probe URL [options]\n");
        return 64;
    }
    std::string url = argv[1];
    DialOptions opts;
    opts.dialer = net::dial;
    std::size_t limit = 4096;
    long cancelAfter = -1;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--limit") {
            limit = std::strtoul(val.c_str(), nullptr, 10);
        } else if (opt == "--header") {
            auto colon = val.find(':');
            opts.headers.emplace_back(val.substr(0, colon), val.substr(colon + 1));
        } else if (opt == "--cancel-after") {
            cancelAfter = std::strtol(val.c_str(), nullptr, 10);
        } else if (opt == "--close-timeout") {
            opts.closeTimeout = std::chrono::milliseconds(std::strtol(val.c_str(), nullptr, 10));
        }
    }
    opts.onPing = [](std::span<const std::uint8_t> p) {
        std::printf("ping %zu\n", p.size());
        std::fflush(stdout);
        return true;
    };

    std::stop_source stop;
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

    WsDialResult d = wsDial(stop.get_token(), url, opts);
    if (d.error.err) {
        std::printf("dial-error %d %s\n", d.error.httpStatus, d.error.err.text().c_str());
        return 2;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    WsConn& c = *d.conn;
    c.setReadLimit(limit);
    (void)c.writeText("hello");
    while (true) {
        Result<WsMessage> m = c.read();
        if (m.err) {
            std::printf("read-error %s\n", m.err.text().c_str());
            return 0;
        }
        std::string payload(m.value.data.begin(), m.value.data.end());
        if (m.value.opcode == WsOpcode::binary) {
            std::printf("binary %zu\n", payload.size());
            (void)c.writeText("echo-binary:" + std::to_string(payload.size()));
        } else if (payload == "closewith") {
            c.closeWith(1007, "failed to unmarshal JSON");
            std::printf("closed-with\n");
            return 0;
        } else {
            std::printf("text %zu\n", payload.size());
            (void)c.writeText("echo:" + payload);
        }
        std::fflush(stdout);
    }
}
