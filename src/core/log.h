// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines in local time, one line feed each.
// Any thread may log; each line is written whole, under the logger's own lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vrel {

// Writes one line. The message gets a line feed unless it already ends with one; every other
// control character in it is written as an escape, so no text from outside can start a line.
void logLine(std::string_view message);

// Where lines go: standard error until a sink is set (the agent sets the log file's writer).
// The sink receives one complete line per call.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// The line for `message` at the local time `local`; exposed for tests.
std::string formatLogLine(const std::tm& local, std::string_view message);

// `text` with what could disguise a line escaped: a backslash as \\, \n, \r and \t by name, the
// other control characters (DEL and the C1 controls included) as \xNN or \u00NN, the line and
// paragraph separators (U+2028, U+2029) and every format character (category Cf: the
// bidirectional controls, the zero-width ones, U+FEFF and the rest) as \uNNNN, or \UNNNNNNNN
// beyond U+FFFF, and bytes that are not UTF-8 as \xNN. The rest, other scripts included, is kept.
std::string escapeControls(std::string_view text);

// A log file that can be rolled over. The platform does the file work; rollingLogSink decides when.
class LogFile {
public:
    virtual ~LogFile() = default;
    virtual void write(std::string_view line) = 0;
    // Keeps what was written as the one older file (replacing an older one) and starts writing an
    // empty file. False when that could not be done; the lines then go on to the current file.
    virtual bool rollOver() = 0;
};

inline constexpr std::uint64_t logRollOverBytes = std::uint64_t{1024} * 1024;
inline constexpr std::string_view logFullMessage =
    "log full: the older log file cannot be replaced; lines are dropped until it can";

// Writes whole lines to `file`, rolling it over before a line would take it past `limit` bytes, so
// the current file and the older one hold at most about twice that. `written` is what the file
// already holds. While roll-overs fail the file grows on, to at most twice `limit`: its last line
// is then logFullMessage, and further lines are dropped until a roll-over works again.
LogSink rollingLogSink(std::shared_ptr<LogFile> file, std::uint64_t limit = logRollOverBytes, std::uint64_t written = 0);

}  // namespace vrel
