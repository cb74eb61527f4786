#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace vrel {
namespace {

struct Logger {
    std::mutex m;
    LogSink sink;
};

Logger& logger() {
    static Logger l;
    return l;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Characters that make a line read as something else: the line and paragraph separators (line
// breaks in some viewers) and every format character (Unicode's category Cf, as of Unicode 15.0):
// invisible, and the bidirectional ones among them reorder what follows them on screen.
struct Range {
    char32_t first, last;
};
constexpr Range formatChars[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool disguises(char32_t cp) {
    if (cp == 0x2028 || cp == 0x2029) return true;
    const auto* r = std::lower_bound(std::begin(formatChars), std::end(formatChars), cp,
                                     [](const Range& x, char32_t c) { return x.last < c; });
    return r != std::end(formatChars) && r->first <= cp;
}

}  // namespace

std::string escapeControls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8SequenceAt(text, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F) {
            const auto b = static_cast<unsigned char>(text[i]);
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 15];
            }
            ++i;
        } else if ((cp >= 0x80 && cp <= 0x9F) || disguises(cp)) {
            const bool wide = cp > 0xFFFF;
            out += wide ? "\\U" : "\\u";
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
            i += n;
        } else if (cp == '\\') {
            // Doubled, so that an escape in the log can only have come from this function.
            out += "\\\\";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string formatLogLine(const std::tm& local, std::string_view message) {
    char stamp[96];  // room for six full-width ints, so nothing is ever cut off
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0);
    // A final line feed is the line's own end; any other is escaped with the rest.
    if (message.ends_with('\n')) message.remove_suffix(1);
    line += escapeControls(message);
    line += '\n';
    return line;
}

void setLogSink(LogSink sink) {
    Logger& l = logger();
    std::lock_guard lock(l.m);
    l.sink = std::move(sink);
}

void logLine(std::string_view message) {
    const std::string line = formatLogLine(localTime(std::time(nullptr)), message);
    Logger& l = logger();
    std::lock_guard lock(l.m);
    if (l.sink) {
        l.sink(line);
    } else {
        // With no sink there is nowhere left to report a failed write to stderr.
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

namespace {

class RollingSink {
public:
    RollingSink(std::shared_ptr<LogFile> file, std::uint64_t limit, std::uint64_t written)
        : file_(std::move(file)), limit_(limit), written_(written) {}

    // Called under the logger's lock, one whole line at a time.
    void operator()(std::string_view line) {
        if (written_ > 0 && written_ + line.size() > limit_) {
            if (file_->rollOver()) {
                written_ = 0;
                full_ = false;
            } else if (written_ + line.size() + fullNotice().size() > 2 * limit_) {
                // Rolling over fails (another program holds the older file): the file keeps
                // the room for one line that says so, and then takes no more until a roll-over
                // works again.
                if (!full_) write(fullNotice());
                full_ = true;
                return;
            }
        }
        write(line);
    }

private:
    void write(std::string_view line) {
        file_->write(line);
        written_ += line.size();
    }

    static std::string fullNotice() { return formatLogLine(localTime(std::time(nullptr)), logFullMessage); }

    std::shared_ptr<LogFile> file_;
    std::uint64_t limit_;
    std::uint64_t written_;
    bool full_ = false;
};

}  // namespace

LogSink rollingLogSink(std::shared_ptr<LogFile> file, std::uint64_t limit, std::uint64_t written) {
    // The sink is copied into a std::function; the count lives with one shared copy.
    auto sink = std::make_shared<RollingSink>(std::move(file), limit, written);
    return [sink](std::string_view line) { (*sink)(line); };
}

}  // namespace vrel
