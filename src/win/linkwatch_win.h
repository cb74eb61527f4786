// The system's signs that the link to the service has died unseen, handed to the link's nudge: a
// resume from sleep or hibernation, and every IPv4 or IPv6 unicast address the PC gains or loses.
// A connection made from an address that has gone is dead, and an address that comes may mean the
// network is back. Winsock 2 headers: include this before <windows.h>.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "core/nudge.h"
#include "win/tray_win.h"

namespace vrel::win {

// The iphlpapi entry points the watch uses; tests put scripted stand-ins in their place.
struct AddressNotifyCalls {
    std::function<NETIO_STATUS(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*)>
        notify;                                  // NotifyUnicastIpAddressChange
    std::function<NETIO_STATUS(HANDLE)> cancel;  // CancelMibChangeNotify2
};

// The system's entry points, from System32's iphlpapi.dll, bound on first use; an error when
// either is missing.
Result<AddressNotifyCalls> systemAddressCalls();

// The address of a notification's row in inet_ntop's text form, without a zone; empty for a
// family other than IPv4 and IPv6.
std::string addressText(const SOCKADDR_INET& a);

class AddressWatch {
public:
    // Starts watching both families. `changed` runs on a system thread, one call at a time, for
    // every address added or removed, with the address. Parameter changes (lifetimes refreshed by
    // router advertisements, the end of duplicate address detection) are not reported: the address
    // stays.
    AddressWatch(AddressNotifyCalls calls, std::function<void(const AddressChange&)> changed);
    // Stops watching and returns once no call of `changed` is running; never from inside one.
    ~AddressWatch();
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Why it is not watching; empty when it is.
    const Error& error() const { return err_; }

private:
    static void NETIOAPI_API_ onChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);

    AddressNotifyCalls calls_;
    std::function<void(const AddressChange&)> changed_;
    HANDLE handle_ = nullptr;
    Error err_;
};

// Hears resumes on a hidden top-level window (the tray's): WM_POWERBROADCAST comes to every
// top-level window as a broadcast, and since Windows 8 a window registered with
// RegisterSuspendResumeNotification is sent the suspend and resume events as well, the documented
// route on modern-standby PCs. A resume heard twice finds no connected session the second time.
// The user32 entry points the power watch uses; tests put scripted stand-ins in their place. An
// empty one is missing (Windows 7): WM_POWERBROADCAST alone then reports a resume.
struct PowerNotifyCalls {
    std::function<HPOWERNOTIFY(HANDLE recipient, DWORD flags)> subscribe;  // RegisterSuspendResumeNotification
    std::function<BOOL(HPOWERNOTIFY)> unsubscribe;                         // UnregisterSuspendResumeNotification
};

// The system's entry points, bound on first use.
PowerNotifyCalls systemPowerCalls();

class PowerWatch final : public WindowListener {
public:
    // `resumed` runs on the window's thread after each resume.
    explicit PowerWatch(std::function<void()> resumed, PowerNotifyCalls calls = systemPowerCalls())
        : resumed_(std::move(resumed)), calls_(std::move(calls)) {}
    PowerWatch(const PowerWatch&) = delete;
    PowerWatch& operator=(const PowerWatch&) = delete;

    // Registers the window for the suspend and resume events; closed() lets go of the registration.
    void opened(HWND hwnd) override;
    bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
    void closed() override;

private:
    std::function<void()> resumed_;
    PowerNotifyCalls calls_;
    HPOWERNOTIFY notify_ = nullptr;
};

// Resumes heard by the tray's window, and every unicast address the PC gains or loses, go to
// `nudge`. Call once, before the tray runs; both must outlive the process's use of them. Being
// unable to watch the addresses is logged and leaves resumes working.
void nudgeOnWakeAndNetworkChange(TrayWin& tray, LinkNudge& nudge);

}  // namespace vrel::win
