// Reads the built agent's resources back with the Win32 resource and version calls: its icon (the
// tray's dot at every size), its version (the one the agent reports in "hello") and its manifest.
// Usage: resources_check.exe PATH-OF-vrel-agent.exe (a Unix path is taken as Wine's Z: drive).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/icon.h"
#include "protocol/protocol.h"
#include "win/tray_win.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

std::wstring agentPath;

struct Module {
    HMODULE h = ::LoadLibraryExW(agentPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ~Module() {
        if (h) ::FreeLibrary(h);
    }
    std::vector<std::uint8_t> resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC r = ::FindResourceW(h, name, type);
        if (!r) return {};
        HGLOBAL g = ::LoadResource(h, r);
        const auto* p = static_cast<const std::uint8_t*>(::LockResource(g));
        return p ? std::vector<std::uint8_t>(p, p + ::SizeofResource(h, r)) : std::vector<std::uint8_t>{};
    }
};

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}

TEST(AgentResources, IconIsTheDotAtEverySize) {
    Module m;
    ASSERT_TRUE(m.h) << "cannot open " << utf8(agentPath);
    // The icon group 1: a directory like an icon file's, with resource ids in place of offsets.
    const std::vector<std::uint8_t> group = m.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    ASSERT_EQ(le(group, 4, 2), appIconSides.size());
    ASSERT_EQ(group.size(), 6 + 14 * appIconSides.size());
    // The same images that the tray's code draws, in the same order.
    const std::vector<std::uint8_t> ico = dotIcon(iconOnColour, appIconSides);
    for (std::size_t i = 0; i < appIconSides.size(); ++i) {
        const std::size_t e = 6 + 14 * i;
        EXPECT_EQ(group[e], ico[6 + 16 * i]) << "width of image " << i;
        const std::vector<std::uint8_t> image = m.resource(RT_ICON, MAKEINTRESOURCEW(le(group, e + 12, 2)));
        const std::size_t size = le(ico, 6 + 16 * i + 8, 4), at = le(ico, 6 + 16 * i + 12, 4);
        EXPECT_EQ(image, std::vector<std::uint8_t>(ico.begin() + at, ico.begin() + at + size)) << i;
    }
    // And the system makes icons of it, as Explorer and the taskbar do.
    for (int side : {16, 32, 48, 256}) {
        HICON h = static_cast<HICON>(::LoadImageW(m.h, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
        EXPECT_TRUE(h) << side;
        if (h) ::DestroyIcon(h);
    }
}

// The notification's large icon follows the scale of the tray: SM_CXICON at its DPI.
TEST(AgentResources, BalloonIconIsTheLargeIconSizeForTheDpi) {
    Module m;
    ASSERT_TRUE(m.h);
    for (const auto& [dpi, side] : {std::pair{96u, 32}, {120u, 40}, {144u, 48}, {192u, 64}}) {
        const unique_hicon icon = balloonIcon(m.h, dpi);
        ASSERT_TRUE(icon) << dpi;
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon.get(), &info));
        BITMAP bm{};
        ::GetObjectW(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, side) << dpi << " dpi";
        EXPECT_EQ(bm.bmHeight, side) << dpi << " dpi";
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
    }
}

TEST(AgentResources, VersionIsTheOneReportedToTheService) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(agentPath.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(agentPath.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    const std::string dotted = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(dotted, agentVersion);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Value {
        const wchar_t* name;
        std::string want;
    } values[] = {
        {L"ProductName", "vrel"},
        {L"FileDescription", "vrel family timer agent"},
        {L"FileVersion", std::string(agentVersion)},
        {L"ProductVersion", std::string(agentVersion)},
        {L"OriginalFilename", "vrel-agent.exe"},
    };
    for (const Value& v : values) {
        wchar_t* text = nullptr;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + v.name;
        ASSERT_TRUE(::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &len)) << utf8(v.name);
        EXPECT_EQ(utf8(text), v.want) << utf8(v.name);
    }
}

TEST(AgentResources, ManifestDeclaresWindows10AndAsInvokerAndNoVisualStyles) {
    Module m;
    ASSERT_TRUE(m.h);
    const std::vector<std::uint8_t> raw = m.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
    ASSERT_FALSE(raw.empty());
    const std::string xml(raw.begin(), raw.end());
    EXPECT_NE(xml.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_EQ(xml.find("Common-Controls"), std::string::npos) << "would select visual styles";
    EXPECT_EQ(xml.find("<dependency"), std::string::npos) << "no side-by-side assembly at all";
}

// The awareness as the loader reads it: the manifest must make an activation context (a manifest
// that does not keeps the program from starting at all), whose settings answer as declared.
TEST(AgentResources, ManifestDeclaresPerMonitorV2AwarenessWithPerMonitorAsItsFallback) {
    ACTCTXW ac{};
    ac.cbSize = sizeof ac;
    ac.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ac.lpSource = agentPath.c_str();
    ac.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    const HANDLE ctx = ::CreateActCtxW(&ac);
    ASSERT_NE(ctx, INVALID_HANDLE_VALUE) << "the loader refuses the manifest: error " << ::GetLastError();
    auto setting = [ctx](const wchar_t* ns, const wchar_t* name) {
        wchar_t buf[64] = {};
        SIZE_T written = 0;
        if (!::QueryActCtxSettingsW(0, ctx, ns, name, buf, 64, &written)) return std::string("(none)");
        return utf8(buf);
    };
    // Windows 10 1607 and later: the ordered list; older ones: the per-monitor form of dpiAware.
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
              "PerMonitorV2, PerMonitor");
    EXPECT_EQ(setting(nullptr, L"dpiAware"), "true/pm");
    ::ReleaseActCtx(ctx);

    Module m;
    ASSERT_TRUE(m.h);
    const std::vector<std::uint8_t> raw = m.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
    const std::string xml(raw.begin(), raw.end());
    // Both inside the application's windowsSettings, where the loader looks for them.
    const std::size_t settings = xml.find("<windowsSettings>"), end = xml.find("</windowsSettings>");
    ASSERT_NE(settings, std::string::npos);
    EXPECT_NE(xml.rfind("<application xmlns=\"urn:schemas-microsoft-com:asm.v3\">", settings), std::string::npos);
    for (const char* element : {"<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">",
                                "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"}) {
        const std::size_t at = xml.find(element);
        EXPECT_TRUE(at != std::string::npos && settings < at && at < end) << element;
    }
}

}  // namespace
}  // namespace vrel::win

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: resources_check PATH-OF-vrel-agent.exe\n");
        return 2;
    }
    std::string path = argv[1];
    if (!path.empty() && path[0] == '/') {
        for (char& c : path) c = c == '/' ? '\\' : c;
        path = "Z:" + path;
    }
    vrel::win::agentPath = vrel::win::utf16(path);
    return RUN_ALL_TESTS();
}
