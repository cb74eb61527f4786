// Tells when the PC gains or loses an IPv4 or IPv6 unicast address, and which: a connection made
// from an address that has gone is dead, and an address that comes may mean the network is back.
// Winsock 2 headers: include this before <windows.h>.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "core/nudge.h"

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

}  // namespace vrel::win
