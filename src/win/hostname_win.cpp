#include <windows.h>

#include <string>

#include "win/hostname_win.h"
#include "win/win32.h"

namespace vrel::win {

std::string physicalHostName() {
    DWORD size = 0;
    pGetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!pGetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
    name.resize(size);
    return utf8(name);
}

}  // namespace vrel::win
