#include "core/spoken.h"

namespace vrel {
namespace {

std::string count(std::int64_t n, const char* unit) {
    std::string s = std::to_string(n) + ' ' + unit;
    if (n != 1) s += 's';
    return s;
}

}  // namespace

std::string spokenText(phase p, std::string_view message, std::int64_t rem) {
    if (p == phaseHidden) return std::string(idleSentence);
    if (p == phaseVrel) {
        std::string s = "Time is up";
        if (!message.empty()) (s += ": ") += message;
        return s;
    }
    if (rem < 0) rem = 0;
    const std::int64_t mins = rem / 60, secs = rem % 60;
    std::string time;
    if (mins > 0) time = count(mins, "minute");
    if (secs > 0 || mins == 0) {
        if (!time.empty()) time += ' ';
        time += count(secs, "second");
    }
    std::string s(message);
    if (!s.empty()) s += ", ";
    return s + time + " left";
}

}  // namespace vrel
