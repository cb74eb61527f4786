// A stand-in for the agent around the start-up gate, in the agent's order: the instance check, then
// the folder and the emptied log, then install and hand-over. While it goes on running it waits for
// the driver's quit event. Exit codes tell the driver how the gate answered.
#include <windows.h>

#include <optional>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "base/handle_win.h"
#include "win/setup_win.h"
#include "win/win32.h"

namespace {

constexpr int exitRefused = 3, exitHandedOver = 2, exitRan = 0, exitNoQuit = 4;

std::optional<std::string> env(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    return vrel::win::utf8(std::wstring_view(buf, n));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace vrel;
    using namespace vrel::win;
    const Config cfg = configFrom(env(L"VREL_SERVER"), env(L"LOCALAPPDATA"));
    if (!claimInstance()) return exitRefused;

    ::CreateDirectoryW(utf16(cfg.appDir).c_str(), nullptr);
    static unique_kernel_handle log(::CreateFileW(utf16(cfg.logPath).c_str(), GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (log.get() != INVALID_HANDLE_VALUE) {
        setLogSink([](std::string_view line) {
            DWORD put = 0;
            ::WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
        });
    }
    if (!installAndHandOver(cfg.appDir)) return exitHandedOver;

    wchar_t cwd[MAX_PATH]{};
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    logLine("running in " + utf8(cwd));
    unique_kernel_handle quit(::CreateEventW(nullptr, TRUE, FALSE, L"vrel-gate-probe-quit"));
    return ::WaitForSingleObject(quit.get(), 60000) == WAIT_OBJECT_0 ? exitRan : exitNoQuit;
}
