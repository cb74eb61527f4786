// One owner template for every Win32 handle kind: a handle, its "none" value and its release call,
// and one alias per kind. SSPI's credential and context handles are the exception: they are released
// through the security function table the TLS client is handed (a scripted one in tests), so they
// keep an owner of their own beside that client.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <utility>

#include "base/calls_win.h"

namespace vrel::win {

template <class H, auto Release, H None = H{}>
class unique_handle {
public:
    unique_handle() = default;
    explicit unique_handle(H h) : h_(h) {}
    ~unique_handle() { reset(); }
    unique_handle(unique_handle&& o) noexcept : h_(std::exchange(o.h_, None)) {}
    unique_handle& operator=(unique_handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, None);
        }
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;

    H get() const { return h_; }
    explicit operator bool() const { return h_ != None; }
    H release() { return std::exchange(h_, None); }
    void reset(H h = None) {
        if (h_ != None) Release(h_);
        h_ = h;
    }

private:
    H h_ = None;
};

// One release per kind, each through the call table.
inline void closeHandle(HANDLE h) { pCloseHandle(h); }
inline void closeKey(HKEY k) { pRegCloseKey(k); }
inline void freeLocal(HLOCAL p) { pLocalFree(p); }
inline void freeGlobalText(LPWSTR p) { pGlobalFree(p); }
inline void closeSocket(SOCKET s) { pclosesocket(s); }
inline void freeAddresses(PADDRINFOW a) { pFreeAddrInfoW(a); }
inline void destroyWindow(HWND h) { pDestroyWindow(h); }
inline void deleteDC(HDC dc) { pDeleteDC(dc); }
template <class G>
inline void deleteGdiObject(G o) {
    pDeleteObject(o);
}
inline void destroyIcon(HICON h) { pDestroyIcon(h); }
inline void destroyMenu(HMENU m) { pDestroyMenu(m); }
inline void closeInternet(HINTERNET h) { pWinHttpCloseHandle(h); }
inline void freeCertificate(PCCERT_CONTEXT c) { pCertFreeCertificateContext(c); }
inline void freeChain(PCCERT_CHAIN_CONTEXT c) { pCertFreeCertificateChain(c); }
inline void closeStore(HCERTSTORE s) { pCertCloseStore(s, 0); }
template <class I>
inline void releaseCom(I* p) {
    p->Release();
}

// A common DC goes back with the window it came from (GetDC, then ReleaseDC on the same thread).
struct WindowDC {
    HWND window;
    HDC dc;
    friend bool operator==(const WindowDC&, const WindowDC&) = default;
};
inline void releaseWindowDC(WindowDC d) { pReleaseDC(d.window, d.dc); }

using unique_kernel_handle = unique_handle<HANDLE, closeHandle>;
using unique_hkey = unique_handle<HKEY, closeKey>;
using unique_local = unique_handle<HLOCAL, freeLocal>;
using unique_global_text = unique_handle<LPWSTR, freeGlobalText>;
using unique_socket = unique_handle<SOCKET, closeSocket, INVALID_SOCKET>;
using unique_addresses = unique_handle<PADDRINFOW, freeAddresses>;
using unique_hwnd = unique_handle<HWND, destroyWindow>;
using unique_window_dc = unique_handle<WindowDC, releaseWindowDC>;
using unique_dc = unique_handle<HDC, deleteDC>;
template <class G>
using unique_gdi = unique_handle<G, deleteGdiObject<G>>;
using unique_font = unique_gdi<HFONT>;
using unique_brush = unique_gdi<HBRUSH>;
using unique_bitmap = unique_gdi<HBITMAP>;
using unique_region = unique_gdi<HRGN>;
using unique_hicon = unique_handle<HICON, destroyIcon>;
using unique_hmenu = unique_handle<HMENU, destroyMenu>;
using unique_hinternet = unique_handle<HINTERNET, closeInternet>;
using unique_cert = unique_handle<PCCERT_CONTEXT, freeCertificate>;
using unique_chain = unique_handle<PCCERT_CHAIN_CONTEXT, freeChain>;
using unique_cert_store = unique_handle<HCERTSTORE, closeStore>;
template <class I>
using unique_com = unique_handle<I*, releaseCom<I>>;

}  // namespace vrel::win
