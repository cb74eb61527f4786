#include "base/sysdll_win.h"

#include <string>

namespace vrel::win {

namespace {

HMODULE loadFromSystem32(const wchar_t* file) { return ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

FARPROC findByName(HMODULE module, const char* entry) { return ::GetProcAddress(module, entry); }

// The binder's own floor: these two are imports, the only calls that cannot pass the table.
constinit std::atomic<HMODULE (*)(const wchar_t*)> loadFn{loadFromSystem32};
constinit std::atomic<FARPROC (*)(HMODULE, const char*)> findFn{findByName};
constinit std::atomic<MissingReport> missingReport{nullptr};

// DLL names are ASCII.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
    return s;
}

std::string detailLine(const Dll& dll, const char* entry) {
    if (dll.loaded()) return "win32: entry point " + std::string(entry) + " not found in " + narrow(dll.file());
    return "win32: cannot load " + narrow(dll.file()) + " from the system directory";
}

}  // namespace

Lookup replaceLookup(Lookup l) {
    return {loadFn.exchange(l.load, std::memory_order_acq_rel), findFn.exchange(l.find, std::memory_order_acq_rel)};
}

void setMissingReport(MissingReport report) { missingReport.store(report, std::memory_order_release); }

HMODULE Dll::load() {
    lock_.lock();
    HMODULE m = module_.load(std::memory_order_acquire);
    if (!m) {
        m = loadFn.load(std::memory_order_acquire)(file_);
        if (m) module_.store(m, std::memory_order_release);
    }
    lock_.unlock();
    return m;
}

FARPROC detail::find(Dll& dll, const char* entry) {
    HMODULE m = dll.module();
    return m ? findFn.load(std::memory_order_acquire)(m, entry) : nullptr;
}

Error bindError(const Dll& dll, const char* entry) { return Error(detailLine(dll, entry)); }

Error ProcBase::bind() {
    if (bound() || tryBind()) return {};
    return bindError(*dll_, entry_);
}

void* ProcBase::bindOrEnd() {
    void* f = tryBind();
    if (!f) bindFailed(*dll_, entry_);
    return f;
}

// Under the entry's own lock; never ends the process while holding it, so the report of a missing
// entry point may bind others (MessageBoxW) without waiting on itself.
void* ProcBase::tryBind() {
    // Binding loads and looks up, and either may set the thread's last-error value: the first call
    // of GetLastError itself must still see the one its caller's previous call left.
    const DWORD lastError = ::GetLastError();
    lock_.lock();
    void* f = fn_.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<void*>(detail::find(*dll_, entry_));
        if (f) fn_.store(f, std::memory_order_release);
    }
    lock_.unlock();
    ::SetLastError(lastError);
    return f;
}

void* ProcBase::replaceAddress(void* f) {
    lock_.lock();
    void* old = fn_.exchange(f, std::memory_order_acq_rel);
    lock_.unlock();
    return old;
}

// The exit code says which kind of failure it was. The message box is shown only when user32 and
// MessageBoxW are there: on a Windows without them there is nothing to show it with.
void bindFailed(Dll& dll, const char* entry) {
    const UINT code = dll.loaded() ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND;
    if (MissingReport report = missingReport.load(std::memory_order_acquire)) {
        report(needsWindowsText);
        report(detailLine(dll, entry));
    }
    if (!pMessageBoxW.bind()) {
        const std::wstring text(needsWindowsText.begin(), needsWindowsText.end());
        pMessageBoxW(nullptr, text.c_str(), L"vrel", MB_OK | MB_ICONERROR);
    }
    if (!pExitProcess.bind()) pExitProcess(code);
    // Only a stand-in returns from ExitProcess; the process must still end.
    ::ExitProcess(code);
}

void exitProcess(UINT code) {
    pExitProcess(code);
    ::ExitProcess(code);  // as above: reached only past a stand-in
}

}  // namespace vrel::win
