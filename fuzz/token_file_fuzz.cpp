// The token file's content as the supervisor reads it before a connection attempt: a content that
// the data-protection call refuses is the token itself, trimmed of Unicode white space at both
// ends, when what is left is printable ASCII and not empty; any other content is deleted and leads
// to pairing instead of a session. The token handed to the session must be the content minus white
// space at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/pairing.h"
#include "core/supervisor.h"
#include "core/token_text.h"
#include "core/trim_space.h"

namespace {

// The content as the file holds it, read as the Windows store reads a file whose unprotect step
// refused it.
class PlainFile : public vrel::TokenStore {
public:
    explicit PlainFile(std::string content) : content_(std::move(content)) {}
    vrel::Result<std::string> read() override {
        if (vrel::isPlainTextToken(content_)) return {content_, {}};
        deleted = true;
        return {{}, vrel::Error("token file holds no token")};
    }
    vrel::Error write(std::string_view) override { return vrel::Error("read-only"); }
    vrel::Error remove() override { return vrel::Error("kept"); }
    bool deleted = false;

private:
    std::string content_;
};

// A reference reading of one code point, written apart from the agent's: its length and whether
// it is white space, or 0 when the bytes at `i` are not a well-formed sequence.
std::size_t spaceAt(std::string_view s, std::size_t i, bool& space) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t cp;
    std::size_t n;
    if (b(0) < 0x80) {
        cp = b(0), n = 1;
    } else if (b(0) >= 0xC2 && b(0) <= 0xDF) {
        n = 2, cp = b(0) & 0x1F;
    } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
        n = 3, cp = b(0) & 0x0F;
    } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
        n = 4, cp = b(0) & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
            (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
            cp == 0x3000;
    return n;
}

bool allSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        bool space = false;
        std::size_t n = spaceAt(s, i, space);
        if (n == 0 || !space) return false;
        i += n;
    }
    return true;
}

// The content minus white space at both ends, when that is printable ASCII and not empty.
bool readsAsToken(std::string_view s) {
    for (bool space = false;;) {
        std::size_t n = s.empty() ? 0 : spaceAt(s, 0, space);
        if (n == 0 || !space) break;
        s.remove_prefix(n);
    }
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
            bool space = false;
            if (spaceAt(s, s.size() - len, space) != len) continue;
            if (space) s.remove_suffix(len), trimmed = true;
            break;
        }
    }
    if (s.empty()) return false;
    for (char c : s) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool startsWithSpace(std::string_view s) {
    bool space = false;
    return !s.empty() && spaceAt(s, 0, space) != 0 && space;
}

bool endsWithSpace(std::string_view s) {
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        bool space = false;
        if (spaceAt(s, s.size() - len, space) == len) return space;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);

    PlainFile file(content);
    vrel::SignalQueue repair(1);
    std::stop_source stop;
    std::string used;
    int sessions = 0, pairings = 0;
    vrel::LinkConfig link;
    link.store = &file;
    link.repair = &repair;
    link.log = [](std::string_view) {};
    vrel::SupervisorSteps d;
    d.pairInteractive = [&] {
        ++pairings;
        stop.request_stop();
        return std::string();
    };
    d.session = [&](const std::string& token, std::stop_token) {
        ++sessions;
        used = token;
        stop.request_stop();
        return vrel::SessionResult{false, vrel::Error("dropped")};
    };
    d.wait = [](std::chrono::seconds, std::stop_token) { return vrel::WaitEnd::stopped; };
    vrel::supervise(
        link, [](std::string_view, bool) {}, std::move(d), stop.get_token());

    if (sessions + pairings != 1) std::abort();
    if ((pairings == 1) == readsAsToken(content)) std::abort();
    if (pairings == 1) {
        if (!file.deleted) std::abort();
        return 0;
    }
    // The session's token is the content with white space taken off its two ends, nothing more.
    if (used.empty() || startsWithSpace(used) || endsWithSpace(used)) std::abort();
    bool framed = false;
    for (std::size_t at = content.find(used); at != std::string::npos && !framed; at = content.find(used, at + 1)) {
        framed = allSpace(std::string_view(content).substr(0, at)) &&
                 allSpace(std::string_view(content).substr(at + used.size()));
    }
    if (!framed) std::abort();
    if (vrel::trimSpace(used) != used) std::abort();
    return 0;
}
