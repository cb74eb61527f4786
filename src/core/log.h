// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines in local time, one line feed each.
// Any thread may log; each line is written whole, under the logger's own lock.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace vrel {

// Writes one line. The message gets a line feed unless it already ends with one.
void logLine(std::string_view message);

// Where lines go: standard error until a sink is set (the agent sets the log file's writer).
// The sink receives one complete line per call.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// The line for `message` at the local time `local`; exposed for tests.
std::string formatLogLine(const std::tm& local, std::string_view message);

}  // namespace vrel
