// The process-wide DLL search order: after narrowDllSearch a DLL beside the program is no longer
// found by name, while System32's are. (Each test runs in a process of its own.)
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "win/dllsearch_win.h"
#include "win/setup_win.h"

TEST(DllSearch, ProgramFolderIsNotSearchedOnceNarrowed) {
    const std::wstring self = vrel::win::exePath().value_or(L"");
    const std::wstring planted = self.substr(0, self.find_last_of(L'\\') + 1) + L"vrel_dll_probe.dll";
    ASSERT_NE(::GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES) << "the probe DLL is missing";
    ASSERT_EQ(::GetModuleHandleW(L"vrel_dll_probe.dll"), nullptr);

    vrel::win::narrowDllSearch();
    HMODULE found = ::LoadLibraryW(L"vrel_dll_probe.dll");
    EXPECT_EQ(found, nullptr) << "a DLL beside the program was loaded by name";
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (found) ::FreeLibrary(found);

    HMODULE system = ::LoadLibraryW(L"winmm.dll");
    EXPECT_NE(system, nullptr) << "System32 is still searched";
    if (system) ::FreeLibrary(system);
}
