// The WebSocket opening handshake without I/O: the client's request and a check of the server's
// answer, read incrementally so that bytes after the header stay with the frame stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/url.h"

namespace vrel {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The Sec-WebSocket-Accept value that belongs to `key`.
std::string wsAcceptFor(std::string_view key);

// The GET request for `url` with `key` and the extra headers. A header name or value that could
// break the request (CR, LF, NUL, or a name that is not an HTTP token) is an error.
Result<std::string> buildWsRequest(const WsUrl& url, std::string_view key, const WsHeaders& extra);

class WsAnswerParser {
public:
    static constexpr std::size_t defaultMaxHeader = std::size_t{16} * 1024;

    explicit WsAnswerParser(const std::string& key, std::size_t maxHeader = defaultMaxHeader);

    // Takes bytes of the answer and returns how many belong to its header; once done() the rest of
    // `in` belongs to the frame stream.
    std::size_t feed(std::span<const std::uint8_t> in);
    bool done() const { return done_; }

    // Once done: the verdict (an empty error for an accepted upgrade) and the HTTP status of a whole
    // answer head within the size limit, 0 for any other (no status line, or a head too large).
    const Error& err() const { return err_; }
    int status() const { return status_; }

private:
    void finish();

    std::string expectedAccept_;
    std::size_t maxHeader_;
    std::string head_;
    bool done_ = false;
    Error err_;
    int status_ = 0;
};

}  // namespace vrel
