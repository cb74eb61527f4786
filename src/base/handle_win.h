// One owner template for every Win32 handle kind: a handle, its "none" value and its release call.
#pragma once

#include <windows.h>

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

inline void closeHandle(HANDLE h) { pCloseHandle(h); }
inline void closeKey(HKEY k) { pRegCloseKey(k); }
inline void freeLocal(HLOCAL p) { pLocalFree(p); }

using unique_kernel_handle = unique_handle<HANDLE, closeHandle>;
using unique_hkey = unique_handle<HKEY, closeKey>;
using unique_local = unique_handle<HLOCAL, freeLocal>;

}  // namespace vrel::win
