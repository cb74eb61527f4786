// The pairing exchange: a code typed by the user traded for a bearer token with one HTTP POST, and
// the dialog-and-exchange loop that stores the token. The HTTP client, the token file, the host
// name and the dialog are handed in, so the logic runs natively against a local server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrel {

using Deadline = std::chrono::steady_clock::time_point;

// What came back from an HTTP request. `err` set: no status arrived (no answer at all).
// Otherwise `status` and as much of the body as arrived before the body ended, the byte limit was
// reached, a read failed or the deadline passed.
struct HttpReply {
    int status = 0;
    std::string body;
    Error err;
};

// How much of an answer's body is read, by its status: once that many bytes came, reading stops at
// once, without waiting for the rest.
struct BodyLimits {
    std::size_t ok;     // status 200
    std::size_t other;  // any other status
    std::size_t forStatus(int status) const { return status == 200 ? ok : other; }
};

// POST `body` as "application/json" to `url`; the whole exchange, body included, ends by `deadline`.
using PostJSON =
    std::function<HttpReply(const std::string& url, std::string_view body, Deadline deadline, BodyLimits limits)>;

// The token file: its raw content (unprotected when it was protected), a protected write, deletion.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The token's bytes, or an error when the file is missing or cannot be read.
    virtual Result<std::string> read() = 0;
    virtual Error write(std::string_view token) = 0;
    virtual Error remove() = 0;
};

// What the pairing dialog gives back: the code the user entered, or nothing when the dialog was
// closed without one.
using CodeAnswer = std::optional<std::string>;

// The pairing dialog: shows `hint` above its instructions and returns the user's answer.
using AskCode = std::function<CodeAnswer(const std::string& hint)>;

// The code in what the code field holds (UTF-8), as people paste or type it: full-width digits
// (an IME's) count as digits, and spaces and dashes between groups ("123 456", "123-456") are
// dropped. Nothing unless exactly six digits are left.
std::optional<std::string> codeFromField(std::string_view field);

using LogFn = std::function<void(std::string_view)>;

inline constexpr std::size_t pairReasonBytes = 200;

struct LinkConfig;

// Reads the link's `serverURL`, `postJSON`, `hostName`, `store`, `askCode`, `log` and `pairTime`.
class Pairing {
public:
    explicit Pairing(const LinkConfig& link) : d_(link) {}

    // The token, or an error whose text is meant for the user.
    Result<std::string> pair(const std::string& code) const;

    // Asks for codes until an exchange succeeds (the token, written to the token file) or the user
    // closes the dialog (the empty text).
    std::string pairInteractive() const;

private:
    const LinkConfig& d_;
};

}  // namespace vrel
