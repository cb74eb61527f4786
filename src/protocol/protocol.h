// The JSON records the agent and the service exchange, and the rules by which they are written
// and read. Nothing else lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

struct Msg {
    std::string Type;             // "type": always written
    std::string TimerID;          // "timerId": left out when empty
    std::string Message;          // "message": left out when empty
    std::int64_t RemainingS = 0;  // "remainingS": left out when 0
    std::string AgentVersion;     // "agentVersion": left out when empty
    friend bool operator==(const Msg&, const Msg&) = default;
};

struct PairRequest {
    std::string Code;        // "code": always written
    std::string DeviceName;  // "deviceName": always written, also when empty
};

struct PairResponse {
    std::string DeviceID;  // "deviceId"
    std::string Token;     // "token"
};

// The program's version, defined once by the build (the project's version), which also writes it
// into the executable's version resource.
#ifndef VREL_VERSION
#error "VREL_VERSION is defined by the build"
#endif
inline constexpr std::string_view agentVersion = VREL_VERSION;
inline constexpr std::size_t maxMessageBytes = 4096;  // one WebSocket message
inline constexpr std::size_t maxMessageChars = 140;   // code points of Msg::Message
inline constexpr std::int64_t maxRemainingS = 86400;  // 24 hours

// Compact JSON objects, members in field order.
std::string encodeMsg(const Msg& m);
// What goes over the WebSocket connection: the object and one line feed.
std::string encodeMsgLine(const Msg& m);
std::string encodePairRequest(const PairRequest& r);

// Reads exactly one JSON value (an object or null) with optional white space around it into a fresh
// record. Anything else, text after the value included, is an error.
Error decodeMsg(std::string_view json, Msg& out);
// Reads the first JSON value of a pairing answer; what follows it is not examined.
Error decodePairResponse(std::string_view body, PairResponse& out);

}  // namespace vrel
