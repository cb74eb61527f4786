#include "core/cmdline.h"

#include <charconv>

#include "base/ascii.h"

namespace vrel {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The program name: no escapes, a quote only switches quoting.
    std::string program;
    bool quoted = false;
    for (; i < s.size() && (quoted || !blank(s[i])); ++i) {
        if (s[i] == '"') {
            quoted = !quoted;
        } else {
            program += s[i];
        }
    }
    out.push_back(program);

    for (;;) {
        while (i < s.size() && blank(s[i])) ++i;
        if (i >= s.size()) break;
        std::string arg;
        quoted = false;
        while (i < s.size() && (quoted || !blank(s[i]))) {
            std::size_t slashes = 0;
            while (i < s.size() && s[i] == '\\') ++slashes, ++i;
            if (i < s.size() && s[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
                    arg += '"';  // "" inside quotes
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < s.size() && (quoted || !blank(s[i]))) arg += s[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string quoteArgument(std::string_view arg) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');  // before the closing quote
    out += '"';
    return out;
}

StartRequest startRequestFrom(std::string_view cmdLine) {
    const std::vector<std::string> args = splitCommandLine(cmdLine);
    StartRequest r;
    if (args.size() < 2) return r;
    if (equalsIgnoringCase(args[1], uninstallSwitch)) {
        r.kind = StartRequest::Kind::uninstall;
    } else if (equalsIgnoringCase(args[1], finishUninstallSwitch) && args.size() == 4 && !args[3].empty()) {
        const std::string& h = args[2];
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), value);
        if (ec == std::errc() && end == h.data() + h.size() && value != 0) {
            r.kind = StartRequest::Kind::finishUninstall;
            r.waitHandle = value;
            r.target = args[3];
        }
    }
    return r;
}

}  // namespace vrel
