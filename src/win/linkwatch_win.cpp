// Winsock 2 before <windows.h>, which the tray's header brings in.
#include "win/linkwatch_win.h"

#include <ws2tcpip.h>

#include <utility>

#include "base/calls_win.h"
#include "base/sysdll_win.h"
#include "core/discovery.h"
#include "core/log.h"

namespace vrel::win {

namespace {

// Not a KnownDLL: bound from System32 only, never from beside the executable.
VREL_ENTRY(iphlpapi, NotifyUnicastIpAddressChange, optional);
VREL_ENTRY(iphlpapi, CancelMibChangeNotify2, optional);
// Bound at run time, so a system without them still starts.
VREL_ENTRY(user32, RegisterSuspendResumeNotification, optional);
VREL_ENTRY(user32, UnregisterSuspendResumeNotification, optional);

}  // namespace

Result<AddressNotifyCalls> systemAddressCalls() {
    if (Error e = pNotifyUnicastIpAddressChange.bind()) return {{}, e};
    if (Error e = pCancelMibChangeNotify2.bind()) return {{}, e};
    return {AddressNotifyCalls{through<pNotifyUnicastIpAddressChange>(), through<pCancelMibChangeNotify2>()}, {}};
}

std::string addressText(const SOCKADDR_INET& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a.si_family == AF_INET) raw = &a.Ipv4.sin_addr;
    if (a.si_family == AF_INET6) raw = &a.Ipv6.sin6_addr;
    if (!raw || !pinet_ntop(a.si_family, raw, buf, sizeof buf)) return {};
    return buf;
}

AddressWatch::AddressWatch(AddressNotifyCalls calls, std::function<void(const AddressChange&)> changed)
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

void NETIOAPI_API_ AddressWatch::onChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    if ((type != MibAddInstance && type != MibDeleteInstance) || !row) return;
    // The row is only valid during the call: the address is copied out as text.
    AddressChange change;
    change.kind = type == MibAddInstance ? AddressChange::Kind::added : AddressChange::Kind::deleted;
    change.ip = addressText(row->Address);
    if (change.ip.empty()) return;
    static_cast<AddressWatch*>(context)->changed_(change);
}

PowerNotifyCalls systemPowerCalls() {
    // A missing entry point comes back null, which leaves its function empty.
    return {through<pRegisterSuspendResumeNotification>(), through<pUnregisterSuspendResumeNotification>()};
}

void PowerWatch::opened(HWND hwnd) {
    if (calls_.subscribe) notify_ = calls_.subscribe(hwnd, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void PowerWatch::closed() {
    if (!notify_) return;
    if (calls_.unsubscribe) calls_.unsubscribe(notify_);
    notify_ = nullptr;
}

bool PowerWatch::handle(UINT msg, WPARAM wp, LPARAM, LRESULT& result) {
    if (msg == WM_POWERBROADCAST && wp == PBT_APMRESUMEAUTOMATIC) {
        // Sent on every resume, with or without a user; PBT_APMRESUMESUSPEND may follow it.
        if (resumed_) resumed_();
        result = TRUE;
        return true;
    }
    return false;
}

void nudgeOnWakeAndNetworkChange(TrayWin& tray, LinkNudge& nudge) {
    // Either may mean another network, with another proxy to discover. Kept for the life of the
    // process, never destroyed.
    auto* power = new PowerWatch([&nudge] {
        proxy::keptDiscovery().networkChanged();
        nudge.resumed();
    });
    tray.listen(*power);
    auto calls = systemAddressCalls();
    if (calls.err) {
        logLine("network: cannot watch address changes: " + calls.err.text());
        return;
    }
    // Address changes go to the nudge straight from the system's thread, with the address: a
    // window message could not carry it safely (any program on the desktop may post one). Kept for
    // the life of the process, never destroyed.
    auto* watch = new AddressWatch(std::move(calls.value), [&nudge](const AddressChange& c) {
        if (!isLinkLocal(c.ip)) proxy::keptDiscovery().networkChanged();
        nudge.addressChanged(c);
    });
    if (watch->error()) {
        logLine("network: " + watch->error().text());
        delete watch;
    }
}

}  // namespace vrel::win
