// The pairing POST through WinHTTP, loaded from System32.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/pairing.h"

namespace vrel::win {

// Matches PostJSON. Asynchronous WinHTTP with the platform's proxy and trust defaults; one deadline
// over the whole exchange, body included (synchronous WinHTTP's own time-outs do not cut a slow
// answer short under Wine).
HttpReply winhttpPostJSON(const std::string& url, std::string_view body, Deadline deadline, BodyLimits limits);

}  // namespace vrel::win
