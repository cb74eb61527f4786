#include "core/windows_path.h"

namespace vrel {
namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume at the start of `p`: a drive ("C:") or a UNC "\\host\share" prefix.
std::size_t volumeLen(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        int seps = 0;
        for (std::size_t i = 2; i < p.size(); ++i) {
            if (isSep(p[i]) && ++seps == 2) return i;
        }
        return p.size();
    }
    return 0;
}

std::string toBackslashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

}  // namespace

std::string cleanPath(std::string_view original) {
    const std::size_t vol = volumeLen(original);
    std::string volume = toBackslashes(original.substr(0, vol));
    const std::string_view path = original.substr(vol);
    if (path.empty()) {
        // A bare UNC share stays as it is; a bare drive means its current folder.
        if (vol > 1 && isSep(original[0]) && isSep(original[1])) return volume;
        return volume + ".";
    }

    const bool rooted = isSep(path[0]);
    std::string out;
    std::size_t floor = 0;  // ".." never climbs below this many bytes of `out`
    if (rooted) {
        out = "\\";
        floor = 1;
    }
    std::size_t r = rooted ? 1 : 0;
    const std::size_t n = path.size();
    while (r < n) {
        // A separator, or a "." segment, adds nothing.
        if (isSep(path[r]) || (path[r] == '.' && (r + 1 == n || isSep(path[r + 1])))) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
            r += 2;
            if (out.size() > floor) {
                std::size_t w = out.size() - 1;
                while (w > floor && out[w] != '\\') --w;
                out.resize(w);
            } else if (!rooted) {
                // A relative path keeps the ".." it cannot resolve; at a root it is dropped.
                if (!out.empty()) out += '\\';
                out += "..";
                floor = out.size();
            }
        } else {
            if (out.size() != (rooted ? 1u : 0u)) out += '\\';
            while (r < n && !isSep(path[r])) out += path[r++];
        }
    }
    if (out.empty()) out = ".";
    // "a:b" left first by cleaning would read as a drive: keep it relative.
    if (vol == 0 && !rooted) {
        const std::size_t firstEnd = out.find('\\');
        if (out.substr(0, firstEnd).find(':') != std::string::npos) out = ".\\" + out;
    }
    return volume + out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) {
            // Exactly one backslash between parts, also after a bare drive: "C:" and "vrel" make
            // "C:\vrel", not the drive-relative "C:vrel". A later part's own leading separators
            // must not turn the result into a UNC path.
            while (!part.empty() && isSep(part.front())) part.remove_prefix(1);
            if (!isSep(joined.back())) joined += '\\';
        }
        joined += part;
    }
    if (joined.empty()) return "";
    return cleanPath(joined);
}

}  // namespace vrel
