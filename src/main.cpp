// vrel-agent: the start-up sequence and the one place where the agent is wired together. Fixes the
// configuration, passes the start-up gate, starts the overlay, builds the tray and the link to the
// service, and hands the main thread to the tray; once its icon exists the menu is filled and the
// supervisor starts. The process ends with "Quit".
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/detached_thread.h"
#include "base/handle_win.h"
#include "core/chime.h"
#include "core/config.h"
#include "core/icon.h"
#include "core/link_config.h"
#include "core/log.h"
#include "core/nudge.h"
#include "core/queue.h"
#include "core/supervisor.h"
#include "core/tray.h"
#include "net/link_net.h"
#include "win/clock_win.h"
#include "win/dllsearch_win.h"
#include "win/dot_tip_win.h"
#include "win/hostname_win.h"
#include "win/linkwatch_win.h"
#include "win/logfile_win.h"
#include "win/overlay_win.h"
#include "win/prompt_win.h"
#include "win/setup_win.h"
#include "win/tokenstore_win.h"
#include "win/tray_win.h"
#include "win/uninstall_win.h"
#include "win/win32.h"
#include "win/winhttp_win.h"

// What std::terminate calls. libstdc++'s own handler prints the demangled type of the exception in
// flight to standard error, which a windowed program does not have, and then aborts: this one only
// aborts. Defined here, it keeps that handler and the demangler it needs (45 KB) out of the file.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace {

using namespace vrel;

std::optional<std::string> environment(const wchar_t* name) {
    DWORD n = win::pGetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = win::pGetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return win::utf8(value);
}

// Creates `dir` and any missing parents; failures show later, when something is written there.
void createFolders(const std::string& dir) {
    const std::wstring path = win::utf16(dir);
    for (std::size_t i = path.find(L'\\'); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
        if (i == 0 || path[i - 1] == L':' || path[i - 1] == L'\\') continue;  // root, drive, UNC
        win::pCreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    win::pCreateDirectoryW(path.c_str(), nullptr);
}

// Opens the log file, emptied, and sends every log line to it for the life of the process; past
// 1 MiB it rolls over to agent.log.1. When it cannot be opened the logger keeps writing to standard
// error.
void openLog(const std::string& path) {
    std::shared_ptr<win::LogFileWin> file = win::LogFileWin::open(path);
    if (!file) return;
    setLogSink(rollingLogSink(std::move(file)));
    // From here on, an entry point missing on an older Windows is said in the log as well.
    win::setMissingReport([](std::string_view line) { logLine(line); });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    win::narrowDllSearch();
    // Before any window or message box, "/uninstall"'s included: one made before is drawn at 96 dpi
    // and stretched, blurred, by the system.
    win::makeDpiAware();
    // Process-wide values, made once before anything else runs.
    setConfig(configFrom(environment(L"VREL_SERVER"), environment(L"LOCALAPPDATA")));
    // "/uninstall" (and its temporary copy's hand-over) never reaches the gate; any other argument
    // starts the agent as if there were none.
    if (win::runUninstallRequest(win::pGetCommandLineW(), config().appDir)) win::exitProcess(0);
    static SignalQueue repair(1);
    iconOn();
    iconOff();
    chimeWAV();

    // A second start in this log-on session is turned away before it could empty the running
    // instance's log.
    if (!win::claimInstance()) win::exitProcess(0);
    createFolders(config().appDir);
    openLog(config().logPath);
    if (!win::installAndHandOver(config().appDir)) win::exitProcess(0);

    Overlay& ov = win::startOverlay(win::sinceBoot);

    static win::DpapiTokenStore tokenFile(config().tokenPath);
    static win::TrayWin tray;
    static TrayMenu menu(tray, repair, {iconOn(), iconOff()});
    menu.followBanner(ov);
    static LinkNudge nudge;
    win::nudgeOnWakeAndNetworkChange(tray, nudge);
    static const LinkConfig link = [] {
        LinkConfig l;
        l.serverURL = config().serverURL;
        l.repair = &repair;
        l.store = &tokenFile;
        l.postJSON = win::winhttpPostJSON;
        l.hostName = win::physicalHostName;
        l.askCode = win::askCode;
        l.net = net::linkNet();
        l.nudge = &nudge;
        return l;
    }();
    static const StatusCallback setStatus = [](std::string_view title, bool on) { menu.setStatus(title, on); };
    tray.run([&ov] {
        win::showDotTipOnce(tray, config().appDir);
        menu.ready();
        // The supervisor's thread, for the life of the process.
        startDetached([&ov] { run(ov, setStatus, link); });
    });

    // "Quit": nothing is sent or closed; the session, the overlay and the log end with the process.
    // Static destructors must not run while the supervisor may still call into the tray.
    win::exitProcess(0);
}
