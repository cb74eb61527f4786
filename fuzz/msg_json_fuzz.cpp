// decodeMsg on arbitrary text, checked against a DOM reading of the same text; whatever decodes
// must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.h"
#include "record_json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vrel::Msg m;
    m.Type = "stale";  // a failed read must not leave anything behind
    const vrel::Error err = vrel::decodeMsg(text, m);
    if (err && !(m == vrel::Msg{})) std::abort();
    if (err && err.text().empty()) std::abort();

    std::vector<std::string> keys;
    std::vector<fuzzref::RefField> ref{{"type"}, {"timerId"}, {"message"}, {"remainingS", true}, {"agentVersion"}};
    const auto dom = fuzzref::parse(text, /*strict=*/true, keys);
    if (!dom) {
        if (!err) std::abort();  // accepted text that is not one JSON value
    } else {
        switch (fuzzref::readInto(*dom, keys, ref)) {
            case fuzzref::Verdict::error:
                if (!err) std::abort();
                break;
            case fuzzref::Verdict::ok:
                if (err) std::abort();
                if (m.Type != ref[0].text || m.TimerID != ref[1].text || m.Message != ref[2].text ||
                    m.RemainingS != ref[3].number || m.AgentVersion != ref[4].text)
                    std::abort();
                break;
            case fuzzref::Verdict::ambiguous: break;
        }
    }

    if (!err) {
        for (const std::string& line : {vrel::encodeMsg(m), vrel::encodeMsgLine(m)}) {
            vrel::Msg again;
            if (vrel::decodeMsg(line, again) || !(again == m)) std::abort();
        }
    }
    return 0;
}
