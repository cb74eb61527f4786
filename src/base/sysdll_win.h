// The one binder under every Win32 call the agent makes: one object per system DLL, loaded from
// System32 only at the first call of any of its entry points, and typed entry points bound by name
// at their own first call. A DLL beside the exe (or in the current folder) must never be picked up
// in place of a system one, and this binutils cannot mark ordinary imports with a restricted search
// path, so even the KnownDLLs that stay linked as imports are called through here.
//
// Each entry point is declared with the SDK's own declaration, so call sites are checked by the
// compiler:
//   inline constinit VREL_ENTRY(user32, CreateWindowExW, required);
// After its first call an entry point costs one atomic load: no lock and no lookup.
//
// A required entry point that is missing ends the process, after telling the user which Windows the
// agent needs. An optional one (newer than the oldest Windows the agent runs on, or one whose caller
// has a fallback) is bound first with `bind()`, which reports a missing one as an error. The
// lookup itself uses LoadLibraryExW, GetProcAddress, the SRW lock and the last-error value as
// imports: the floor the table stands on.
#pragma once

#include <windows.h>

#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

#if defined(VREL_CONTRACT)
// Test builds only: the contract layer sees every call through the table, with the entry point's
// name and its typed arguments, before and after the call.
#include "contract/contract_win.h"
#endif

namespace vrel::win {

// A lock that needs no dynamic initialisation (MinGW's std::mutex has no constexpr constructor), so
// the table is constant-initialised and usable from any other static initialiser.
class SlimLock {
public:
    constexpr SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;
    void lock() { ::AcquireSRWLockExclusive(&l_); }
    void unlock() { ::ReleaseSRWLockExclusive(&l_); }

private:
    SRWLOCK l_ = SRWLOCK_INIT;
};

// One system DLL, loaded from System32 only at the first call of any of its entry points, and kept
// until the process ends.
class Dll {
public:
    constexpr explicit Dll(const wchar_t* file) noexcept : file_(file) {}
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    const wchar_t* file() const { return file_; }
    bool loaded() const { return module_.load(std::memory_order_acquire) != nullptr; }
    // The module, loaded on the first call; null when the system folder does not have it.
    HMODULE module() {
        HMODULE m = module_.load(std::memory_order_acquire);
        return m ? m : load();
    }

private:
    HMODULE load();

    const wchar_t* file_;
    std::atomic<HMODULE> module_{nullptr};
    SlimLock lock_;
};

// The system DLLs the agent calls, one object each.
inline constinit Dll kernel32{L"kernel32.dll"};
inline constinit Dll user32{L"user32.dll"};
inline constinit Dll gdi32{L"gdi32.dll"};
inline constinit Dll winmm{L"winmm.dll"};
inline constinit Dll advapi32{L"advapi32.dll"};
inline constinit Dll shell32{L"shell32.dll"};
inline constinit Dll ole32{L"ole32.dll"};
inline constinit Dll oleacc{L"oleacc.dll"};
inline constinit Dll ws2_32{L"ws2_32.dll"};
inline constinit Dll secur32{L"secur32.dll"};
inline constinit Dll crypt32{L"crypt32.dll"};
inline constinit Dll winhttp{L"winhttp.dll"};
inline constinit Dll iphlpapi{L"iphlpapi.dll"};
inline constinit Dll bcrypt{L"bcrypt.dll"};

// Whether a missing entry point ends the process or is the caller's to handle.
enum class Need { required, optional };

// How DLLs are loaded and entry points found. Tests put a stand-in in to play an older Windows;
// the previous one is returned so it can be put back.
struct Lookup {
    HMODULE (*load)(const wchar_t* file);
    FARPROC (*find)(HMODULE module, const char* entry);
};
Lookup replaceLookup(Lookup l);

// What the agent shows, and logs first, when a required entry point is missing.
inline constexpr std::string_view needsWindowsText = "vrel needs Windows 10, version 1703 or later";

// Where the report of a missing entry point is written, once the agent's log is open: each call is
// one line. Before it is set, the report is only shown.
using MissingReport = void (*)(std::string_view line);
void setMissingReport(MissingReport report);

// Ends the process because `entry` of `dll` (or the DLL itself, when it could not be loaded) is
// missing: writes the report, shows the message box when user32 and MessageBoxW are there, exits.
[[noreturn]] void bindFailed(Dll& dll, const char* entry);

// The error for a missing entry point (or its DLL, when that could not be loaded), naming both.
Error bindError(const Dll& dll, const char* entry);

namespace detail {
// The entry point's address in its DLL; null when the DLL or the entry point is missing.
FARPROC find(Dll& dll, const char* entry);

inline constexpr std::string_view entryTag = "vrel-entry:";

// A tagged name ("vrel-entry:user32.dll!CreateWindowExW") yields the part after '!'; the whole tag
// stays in the executable, where the import check reads what the agent binds.
constexpr const char* entryName(const char* s) {
    for (std::size_t i = 0; i < entryTag.size(); ++i) {
        if (s[i] != entryTag[i]) return s;
    }
    const char* p = s + entryTag.size();
    while (*p && *p != '!') ++p;
    return *p ? p + 1 : s;
}
}  // namespace detail

// The name to declare an entry point with: DLL and entry, tagged so the build's checks can list it.
#define VREL_ENTRY_NAME(dll, name) ("vrel-entry:" #dll ".dll!" #name)
// Declares the entry point `p<name>` of `dll` with the SDK's declaration of `name`; `need` is
// required or optional.
#define VREL_ENTRY(dll, name, need) \
    ::vrel::win::Proc<decltype(&::name)> p##name { \
        ::vrel::win::dll, VREL_ENTRY_NAME(dll, name), ::vrel::win::Need::need \
    }

// What every entry point holds, whatever its type: its name, its DLL and, once bound, its address.
// Binding is out of line and shared, so each entry point adds only its load and its call.
class ProcBase {
public:
    ProcBase(const ProcBase&) = delete;
    ProcBase& operator=(const ProcBase&) = delete;

    // Binds without calling. Empty when the entry point is there; otherwise an error naming the DLL
    // and the entry point, whether it is required or not.
    Error bind();

    bool bound() const { return fn_.load(std::memory_order_acquire) != nullptr; }
    const char* entry() const { return entry_; }
    Dll& dll() const { return *dll_; }
    Need need() const { return need_; }

protected:
    constexpr ProcBase(Dll& dll, const char* entry, Need need) noexcept
        : dll_(&dll), entry_(detail::entryName(entry)), need_(need) {}

    // The address, bound first if needed. A missing entry point ends the process: an optional one
    // is bound with bind() before its first call.
    void* address() {
        void* f = fn_.load(std::memory_order_acquire);
        return f ? f : bindOrEnd();
    }
    void* replaceAddress(void* f);

private:
    void* bindOrEnd();
    void* tryBind();

    Dll* dll_;
    const char* entry_;
    Need need_;
    std::atomic<void*> fn_{nullptr};
    SlimLock lock_;
};

template <class Fn>
class Proc;

// One entry point. `Fn` is the SDK's own pointer type, e.g. decltype(&::CreateWindowExW). Every
// call through the table passes operator().
template <class R, class... A>
class Proc<R (*)(A...)> : public ProcBase {
public:
    using Fn = R (*)(A...);

    constexpr Proc(Dll& dll, const char* entry, Need need = Need::required) noexcept : ProcBase(dll, entry, need) {}

    R operator()(A... args) {
        Fn f = address();
#if defined(VREL_CONTRACT)
        return contract::through(entry(), f, args...);
#else
        return f(args...);
#endif
    }

    Fn address() { return reinterpret_cast<Fn>(ProcBase::address()); }

    // Tests put a stand-in in place of the system's entry point; the previous one is returned so
    // it can be put back. Never used by the agent itself.
    Fn replace(Fn f) { return reinterpret_cast<Fn>(replaceAddress(reinterpret_cast<void*>(f))); }
};

#if defined(__clang__)
// clang keeps noreturn in a function's type (decltype(&::ExitProcess)), GCC drops it; the entry
// point is the same either way.
template <class R, class... A>
class Proc<__attribute__((noreturn)) R (*)(A...)> : public Proc<R (*)(A...)> {
public:
    using Proc<R (*)(A...)>::Proc;
};
#endif

// Invokes an entry point and yields only its return value; the thread's last-error value is never
// looked at.
template <class P, class... A>
decltype(auto) call(P& p, A&&... args) {
    return p(std::forward<A>(args)...);
}

namespace detail {
template <auto& P, class Fn>
struct Thunk;
template <auto& P, class R, class... A>
struct Thunk<P, R (*)(A...)> {
    static R call(A... args) { return P(args...); }
};
}  // namespace detail

// A plain function pointer that calls the entry point `P` through the table, for code that takes
// one (so tests can hand in their own); null when `P` is missing.
template <auto& P>
auto through() -> typename std::remove_reference_t<decltype(P)>::Fn {
    if (P.bind()) return nullptr;
    return &detail::Thunk<P, typename std::remove_reference_t<decltype(P)>::Fn>::call;
}

// The two entry points the report of a missing one needs.
inline constinit VREL_ENTRY(user32, MessageBoxW, required);
inline constinit VREL_ENTRY(kernel32, ExitProcess, required);

// ExitProcess through the table, for the places where the process ends on purpose.
[[noreturn]] void exitProcess(UINT code);

}  // namespace vrel::win
