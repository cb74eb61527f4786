// The agent's log file, "agent.log", rolled over to "agent.log.1" when the logger asks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/handle_win.h"
#include "core/log.h"

namespace vrel::win {

class LogFileWin final : public LogFile {
public:
    // Opens `path` for writing, emptied; nothing when it cannot be opened.
    static std::shared_ptr<LogFileWin> open(const std::string& path);

    void write(std::string_view line) override;
    // `path` becomes `path`.1, replacing an older one, and writing goes on in a new empty `path`.
    bool rollOver() override;

private:
    LogFileWin(std::wstring path, unique_kernel_handle h) : path_(std::move(path)), h_(std::move(h)) {}

    std::wstring path_;
    unique_kernel_handle h_;
};

}  // namespace vrel::win
