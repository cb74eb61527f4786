// Winsock 2 before <windows.h>, which the tray's header brings in.
#include "win/addresswatch_win.h"

#include "win/linkwatch_win.h"

#include <utility>

#include "core/log.h"
#include "base/sysdll_win.h"

namespace vrel::win {

namespace {

// Not a KnownDLL: bound from System32 only, never from beside the executable.
SystemDll iphlpapi{L"iphlpapi.dll"};
SystemProc<decltype(::NotifyUnicastIpAddressChange)> pNotifyUnicastIpAddressChange{
    iphlpapi, "NotifyUnicastIpAddressChange"};
SystemProc<decltype(::CancelMibChangeNotify2)> pCancelMibChangeNotify2{iphlpapi, "CancelMibChangeNotify2"};

}  // namespace

Result<AddressNotifyCalls> systemAddressCalls() {
    auto notify = pNotifyUnicastIpAddressChange.get();
    if (notify.err) return {{}, notify.err};
    auto cancel = pCancelMibChangeNotify2.get();
    if (cancel.err) return {{}, cancel.err};
    return {AddressNotifyCalls{notify.value, cancel.value}, {}};
}

AddressWatch::AddressWatch(AddressNotifyCalls calls, std::function<void()> changed)
    : calls_(std::move(calls)), changed_(std::move(changed)) {
    // AF_UNSPEC: IPv4 and IPv6 alike. No initial call: it would report no change.
    const NETIO_STATUS rc = calls_.notify(AF_UNSPEC, &AddressWatch::onChange, this, FALSE, &handle_);
    if (rc != NO_ERROR) {
        handle_ = nullptr;
        err_ = Error("cannot watch address changes: error " + std::to_string(rc));
    }
}

AddressWatch::~AddressWatch() {
    // Waits for a callback in progress, so `this` stays valid for it.
    if (handle_) calls_.cancel(handle_);
}

void NETIOAPI_API_ AddressWatch::onChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                          MIB_NOTIFICATION_TYPE type) {
    if (type != MibAddInstance && type != MibDeleteInstance) return;
    static_cast<AddressWatch*>(context)->changed_();
}

void nudgeOnWakeAndNetworkChange(TrayWin& tray, LinkNudge& nudge) {
    tray.onSystemEvent([&nudge](TrayWin::SystemEvent e) {
        if (e == TrayWin::SystemEvent::resumed) {
            nudge.resumed();
        } else {
            nudge.networkChanged();
        }
    });
    auto calls = systemAddressCalls();
    if (calls.err) {
        logLine("network: cannot watch address changes: " + calls.err.text());
        return;
    }
    // Address changes arrive on a system thread; the tray's window passes them on from its own,
    // where resumes are heard too. Kept for the life of the process, never destroyed.
    auto* watch = new AddressWatch(std::move(calls.value), [&tray] { tray.addressChanged(); });
    if (watch->error()) {
        logLine("network: " + watch->error().text());
        delete watch;
    }
}

}  // namespace vrel::win
