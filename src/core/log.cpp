#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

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

}  // namespace

std::string formatLogLine(const std::tm& local, std::string_view message) {
    char stamp[96];  // room for six full-width ints, so nothing is ever cut off
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0);
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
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
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace vrel
