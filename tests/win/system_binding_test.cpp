// The system random source and System32-only binding.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/random.h"
#include "base/sysdll_win.h"

namespace vrel {
namespace {

TEST(SystemBinding, RandomAndSystemFolderOnly) {
    std::array<std::uint8_t, 32> a{}, b{};
    systemRandom(a);
    systemRandom(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});

    win::Proc<void (*)()> missing{win::bcrypt, "NoSuchEntryPoint", win::Need::optional};
    Error m = missing.bind();
    ASSERT_TRUE(m);
    EXPECT_EQ(m.text(), "win32: entry point NoSuchEntryPoint not found in bcrypt.dll");

    // Only System32 is searched: a DLL that exists nowhere there is an error, not a wider search.
    win::Dll absent{L"vrel-absent.dll"};
    win::Proc<void (*)()> p{absent, "F", win::Need::optional};
    Error e = p.bind();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "win32: cannot load vrel-absent.dll from the system directory");
}

}  // namespace
}  // namespace vrel
