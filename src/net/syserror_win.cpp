#include "net/syserror_win.h"

#include <windows.h>

#include "base/calls_win.h"
#include "base/handle_win.h"

namespace vrel::net {

std::string systemMessageIn(unsigned long code, unsigned long langId) {
    // The wide call: the narrow one gives the ANSI code page's bytes, which are not UTF-8 on any
    // Windows whose language needs more than ASCII.
    wchar_t* buf = nullptr;
    DWORD n = win::pFormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        static_cast<DWORD>(langId), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    win::unique_local owner(buf);
    if (n == 0 || !buf) return {};
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
    if (n == 0) return {};
    int len = win::pWideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(len), '\0');
    win::pWideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    return text;
}

std::string systemMessage(unsigned long code) {
    std::string text = systemMessageIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (text.empty()) text = systemMessageIn(code, 0);
    return text;
}

std::string systemErrorText(unsigned long code) {
    std::string text = systemMessage(code);
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (error " + std::to_string(code) + ")";
}

}  // namespace vrel::net
