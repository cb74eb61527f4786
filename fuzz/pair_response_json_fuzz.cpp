// decodePairResponse on arbitrary answer bodies: only the first JSON value counts, whatever
// follows it; checked against a DOM reading of that first value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.h"
#include "record_json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    vrel::PairResponse r{"stale", "stale"};
    const vrel::Error err = vrel::decodePairResponse(body, r);
    if (err && (!r.DeviceID.empty() || !r.Token.empty())) std::abort();

    std::vector<std::string> keys;
    std::vector<fuzzref::RefField> ref{{"deviceId"}, {"token"}};
    const auto dom = fuzzref::parse(body, /*strict=*/false, keys);
    if (!dom) {
        if (!err) std::abort();
    } else {
        switch (fuzzref::readInto(*dom, keys, ref)) {
            case fuzzref::Verdict::error:
                if (!err) std::abort();
                break;
            case fuzzref::Verdict::ok:
                if (err || r.DeviceID != ref[0].text || r.Token != ref[1].text) std::abort();
                break;
            case fuzzref::Verdict::ambiguous: break;
        }
    }

    // Whatever follows a value that decodes is not examined.
    if (!err) {
        vrel::PairResponse again;
        std::string longer(body);
        longer += "}\xff<html>";
        if (vrel::decodePairResponse(longer, again) || again.Token != r.Token || again.DeviceID != r.DeviceID)
            std::abort();
    }
    return 0;
}
