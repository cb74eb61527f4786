#include "core/pairing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "core/config.h"
#include "core/link_config.h"
#include "core/trim_space.h"
#include "protocol/protocol.h"

namespace vrel {

namespace {

// Room for any sensible pairing answer; a larger one is not read further. Of a refusal only the
// reason's first bytes are shown, so no more are awaited: a body that stalls after them must not
// hold the next dialog until the time limit.
constexpr BodyLimits pairAnswerLimits{std::size_t{64} * 1024, pairReasonBytes};

}  // namespace

std::optional<std::string> codeFromField(std::string_view field) {
    std::string code;
    for (std::size_t i = 0; i < field.size();) {
        char32_t c = 0;
        const std::size_t n = utf8SequenceAt(field, i, c);
        if (n == 0) return std::nullopt;
        i += n;
        if (c >= U'0' && c <= U'9') {
            code += char(c);
        } else if (c >= 0xFF10 && c <= 0xFF19) {  // FULLWIDTH DIGIT ZERO to NINE
            code += char(U'0' + (c - 0xFF10));
        } else if (c == U' ' || c == 0x3000 || c == 0xA0 ||  // space, ideographic and no-break space
                   c == U'-' || c == 0xFF0D || (c >= 0x2010 && c <= 0x2015) || c == 0x2212) {
            continue;  // hyphen-minus (full-width too), the Unicode hyphens and dashes, minus sign
        } else {
            return std::nullopt;
        }
    }
    if (code.size() != 6) return std::nullopt;
    return code;
}

Result<std::string> Pairing::pair(const std::string& code) const {
    PairRequest req;
    req.Code = code;
    if (d_.hostName) req.DeviceName = d_.hostName();
    const std::string body = encodePairRequest(req);

    const Deadline deadline = std::chrono::steady_clock::now() + d_.pairTime;
    HttpReply reply = d_.postJSON(d_.serverURL + "/api/pair", body, deadline, pairAnswerLimits);
    if (reply.err) {
        return {{}, Error("Can't reach " + std::string(serviceHost) + ". Check the internet connection.")};
    }
    if (reply.status == 200) {
        PairResponse resp;
        if (!decodePairResponse(reply.body, resp) && !resp.Token.empty()) {
            return {std::move(resp.Token), {}};
        }
        return {{}, Error("Unexpected reply from " + std::string(serviceHost) + ".")};
    }
    std::string_view reason(reply.body);
    if (reason.size() > pairReasonBytes) reason = reason.substr(0, pairReasonBytes);
    return {{}, Error(std::string(trimSpace(reason)) + ".")};
}

std::string Pairing::pairInteractive() const {
    std::string hint;
    for (;;) {
        const CodeAnswer code = d_.askCode(hint);
        if (!code) return {};
        Result<std::string> r = pair(*code);
        if (r.err) {
            d_.say("pair: " + r.err.text());
            hint = r.err.text() + "\n";
            continue;
        }
        // A token that cannot be stored still serves the session that follows.
        if (d_.store) (void)d_.store->write(r.value);
        return std::move(r.value);
    }
}

}  // namespace vrel
