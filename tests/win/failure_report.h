// What a failed test leaves behind in the Windows test programs. A test that fails says what it
// waited for in its own message; this adds what the screen showed at that moment (a screenshot's
// path) and the log lines the test wrote, so a failure seen once under load can be read after the
// run.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace vrel::win::test {

namespace detail {

// Wine maps the Unix root to Z:, so a path there is shown as the Unix path it is.
inline std::string shownPath(const std::wstring& windowsPath) {
    std::string out;
    const bool unix = windowsPath.size() > 2 && (windowsPath[0] == L'Z' || windowsPath[0] == L'z') &&
                      windowsPath[1] == L':';
    for (std::size_t i = unix ? 2 : 0; i < windowsPath.size(); ++i) {
        const wchar_t c = windowsPath[i];
        out += unix && c == L'\\' ? '/' : (c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

inline std::wstring besideProgram(const std::wstring& name) {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir.resize(dir.find_last_of(L'\\') + 1);
    const std::wstring folder = dir + L"failures";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\" + name;
}

// The whole virtual screen as a 24-bit BMP at `path`; the reason when it could not be taken.
inline std::string saveScreen(const std::wstring& path) {
    const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (w <= 0 || h <= 0) return "no screen";
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bmp = ::CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = ::SelectObject(mem, bmp);
    const bool copied = ::BitBlt(mem, 0, 0, w, h, screen, x, y, SRCCOPY) != 0;
    // GetDIBits wants the bitmap out of every DC.
    ::SelectObject(mem, old);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;  // bottom-up, as a BMP file keeps its rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const std::size_t stride = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t{3};
    std::vector<char> pixels(stride * static_cast<std::size_t>(h));
    const int rows = copied ? ::GetDIBits(mem, bmp, 0, static_cast<UINT>(h), pixels.data(), &info, DIB_RGB_COLORS) : 0;
    ::DeleteObject(bmp);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    if (rows != h) return "the screen could not be read";

    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return out ? "" : "the file could not be written";
}

}  // namespace detail

class FailureReport : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        {
            std::lock_guard lock(m_);
            lines_.clear();
        }
        // Lines still go to standard error as well; a test that sets a sink of its own keeps its
        // lines to itself.
        vrel::setLogSink([this](std::string_view line) {
            {
                std::lock_guard lock(m_);
                lines_.emplace_back(line);
            }
            std::fwrite(line.data(), 1, line.size(), stderr);
        });
    }

    void OnTestEnd(const testing::TestInfo& test) override {
        vrel::setLogSink(nullptr);
        if (!test.result()->Failed()) return;
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::wstring file;
        for (const char c : name) file += (c == '/' ? L'-' : static_cast<wchar_t>(c));
        const std::wstring path = detail::besideProgram(file + L".bmp");
        const std::string why = detail::saveScreen(path);
        std::printf("  what the screen showed: %s\n", why.empty() ? detail::shownPath(path).c_str() : why.c_str());
        std::lock_guard lock(m_);
        std::printf("  the log lines of %s:%s\n", name.c_str(), lines_.empty() ? " none" : "");
        for (const std::string& line : lines_) std::printf("    %s", line.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Adds the report to gtest's listeners (which own it); after InitGoogleTest.
inline void reportFailures() {
    testing::UnitTest::GetInstance()->listeners().Append(new FailureReport);  // NOLINT(cppcoreguidelines-owning-memory)
}

}  // namespace vrel::win::test
