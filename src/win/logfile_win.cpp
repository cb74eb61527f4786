#include "win/logfile_win.h"

#include "win/win32.h"

namespace vrel::win {

namespace {

// FILE_SHARE_DELETE lets the file be renamed while it is open, by this process or another; the
// other shares let a person read the log (and a second start empty it) while the agent runs.
unique_kernel_handle openEmptied(const std::wstring& path) {
    HANDLE h = pCreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return unique_kernel_handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace

std::shared_ptr<LogFileWin> LogFileWin::open(const std::string& path) {
    std::wstring wpath = utf16(path);
    unique_kernel_handle h = openEmptied(wpath);
    if (!h) return nullptr;
    return std::shared_ptr<LogFileWin>(new LogFileWin(std::move(wpath), std::move(h)));
}

void LogFileWin::write(std::string_view line) {
    DWORD written = 0;
    pWriteFile(h_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool LogFileWin::rollOver() {
    // The open handle moves with the file; only then is a new one made under the old name. When
    // either step fails the lines go on where they went, and the next line tries again. A file
    // already gone was moved by a roll-over that could not make the new one: that one is made now.
    if (!pMoveFileExW(path_.c_str(), (path_ + L".1").c_str(), MOVEFILE_REPLACE_EXISTING) &&
        pGetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    unique_kernel_handle fresh = openEmptied(path_);
    if (!fresh) return false;
    h_ = std::move(fresh);
    return true;
}

}  // namespace vrel::win
