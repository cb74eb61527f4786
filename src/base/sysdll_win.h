// DLLs that are not KnownDLLs, loaded from System32 only and bound by name on first use.
// A DLL beside the exe (or in the current folder) must never be picked up in their place, and
// this binutils cannot mark ordinary imports with a restricted search path.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "base/error.h"

namespace vrel::win {

// An SRW lock held for one scope. Unlike std::mutex under winpthreads it starts constant-initialised,
// so globals that bind entry points need no start-up order.
class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& l) : l_(l) { ::AcquireSRWLockExclusive(&l_); }
    ~SrwGuard() { ::ReleaseSRWLockExclusive(&l_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK& l_;
};

// One DLL in the system directory. Meant to be a namespace-scope constant-initialised object:
// nothing is loaded until the first entry point is bound. Never unloaded.
class SystemDll {
public:
    explicit constexpr SystemDll(const wchar_t* name) : name_(name) {}
    SystemDll(const SystemDll&) = delete;
    SystemDll& operator=(const SystemDll&) = delete;

    // The module, loaded on the first call; an error when System32 does not have it.
    Result<HMODULE> module();
    const wchar_t* name() const { return name_; }

private:
    const wchar_t* name_;
    std::atomic<HMODULE> module_{nullptr};
    SRWLOCK mu_ = SRWLOCK_INIT;
};

// Finds `symbol` in `dll`; the error names both.
Result<FARPROC> bindSymbol(SystemDll& dll, const char* symbol);

// A typed entry point of a SystemDll, looked up once; after that a call costs one atomic load.
//   SystemDll crypt32{L"crypt32.dll"};
//   SystemProc<decltype(::CryptProtectData)> pCryptProtectData{crypt32, "CryptProtectData"};
//   auto f = pCryptProtectData.get(); if (!f) return f.err;  f.value(...);
template <class F>
class SystemProc {
public:
    constexpr SystemProc(SystemDll& dll, const char* symbol) : dll_(dll), symbol_(symbol) {}
    SystemProc(const SystemProc&) = delete;
    SystemProc& operator=(const SystemProc&) = delete;

    Result<F*> get() {
        if (F* f = fn_.load(std::memory_order_acquire)) return {f, {}};
        SrwGuard lock(mu_);
        if (F* f = fn_.load(std::memory_order_relaxed)) return {f, {}};
        auto p = bindSymbol(dll_, symbol_);
        if (p.err) return {nullptr, p.err};
        F* f = reinterpret_cast<F*>(reinterpret_cast<void*>(p.value));
        fn_.store(f, std::memory_order_release);
        return {f, {}};
    }

private:
    SystemDll& dll_;
    const char* symbol_;
    std::atomic<F*> fn_{nullptr};
    SRWLOCK mu_ = SRWLOCK_INIT;
};

}  // namespace vrel::win
