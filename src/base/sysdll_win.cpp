#include "base/sysdll_win.h"

#include <string>

namespace vrel::win {

namespace {

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
    return s;
}

}  // namespace

Result<HMODULE> SystemDll::module() {
    if (HMODULE m = module_.load(std::memory_order_acquire)) return {m, {}};
    SrwGuard lock(mu_);
    if (HMODULE m = module_.load(std::memory_order_relaxed)) return {m, {}};
    HMODULE m = ::LoadLibraryExW(name_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
        return {nullptr, Error("load " + narrow(name_) + " from the system folder: error " +
                               std::to_string(::GetLastError()))};
    }
    module_.store(m, std::memory_order_release);
    return {m, {}};
}

Result<FARPROC> bindSymbol(SystemDll& dll, const char* symbol) {
    auto m = dll.module();
    if (m.err) return {nullptr, m.err};
    FARPROC p = ::GetProcAddress(m.value, symbol);
    if (!p) {
        return {nullptr, Error(narrow(dll.name()) + " has no entry point " + symbol + ": error " +
                               std::to_string(::GetLastError()))};
    }
    return {p, {}};
}

}  // namespace vrel::win
