// Plants what someone else could have left at a name this program is about to use: read-only
// files, folders, hard links and symbolic links. Test helper, header only.
#pragma once

#include <windows.h>

#include <string>

#include "base/handle_win.h"

namespace vrel::win::testing {

inline void putFile(const std::wstring& path, const std::string& data, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    unique_kernel_handle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) {
        f.release();
        return;
    }
    DWORD put = 0;
    ::WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
}

inline std::string fileText(const std::wstring& path) {
    unique_kernel_handle f(::CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) {
        f.release();
        return "(missing)";
    }
    std::string out(4096, '\0');
    DWORD got = 0;
    ::ReadFile(f.get(), out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
    out.resize(got);
    return out;
}

// A symbolic link at `link` to the file `target`. Windows makes it with CreateSymbolicLinkW where
// the account may (developer mode); Wine 8's CreateSymbolicLinkW answers TRUE and makes nothing,
// so there the link is made as Wine sees links, a Unix one, by the Linux system call itself.
inline bool plantSymlink(const std::wstring& link, const std::wstring& target) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll && ::GetProcAddress(ntdll, "wine_get_version");
    if (!wine) {
        return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
               ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return false;
    char* from = unixName(target.c_str());
    char* at = unixName(link.c_str());
    long rc = -1;
    if (from && at) {
        // symlink(2) on x86-64 Linux.
        asm volatile("syscall" : "=a"(rc) : "a"(88L), "D"(from), "S"(at) : "rcx", "r11", "memory");
    }
    ::HeapFree(::GetProcessHeap(), 0, from);
    ::HeapFree(::GetProcessHeap(), 0, at);
    return rc == 0;
}

// Removes the link at `link` itself. Wine 8's DeleteFileW removes what a Unix link leads to, so
// there the Linux system call does it.
inline void removeLink(const std::wstring& link) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) {
        ::DeleteFileW(link.c_str());
        return;
    }
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* at = unixName ? unixName(link.c_str()) : nullptr;
    if (!at) return;
    long rc = -1;
    // unlink(2) on x86-64 Linux.
    asm volatile("syscall" : "=a"(rc) : "a"(87L), "D"(at) : "rcx", "r11", "memory");
    ::HeapFree(::GetProcessHeap(), 0, at);
}

}  // namespace vrel::win::testing
