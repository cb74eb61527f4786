// A small HTTP/1.1 client over POSIX sockets, for plain "http://" addresses: the pairing POST when
// the agent's logic runs natively against a local server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/pairing.h"

namespace vrel::net {

// Matches PostJSON. One deadline bounds the whole exchange: connecting, sending, the status line
// and headers, and the body.
HttpReply postJSONPosix(const std::string& url, std::string_view body, Deadline deadline, BodyLimits limits);

}  // namespace vrel::net
