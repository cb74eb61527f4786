#include "core/windows_path.h"

#include <gtest/gtest.h>

#include <string>

using namespace vrel;

TEST(WindowsPath, CleanResolvesLexically) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"a", "a"},
        {"a/b", "a\\b"},
        {"a//b\\\\c", "a\\b\\c"},
        {"a\\.\\b\\", "a\\b"},
        {"a/b/../c", "a\\c"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../a", "..\\..\\a"},
        {"a/../../b/./c/..", "..\\b"},
        {"\\", "\\"},
        {"/..", "\\"},  // ".." at the root is dropped
        {"\\..\\..\\a", "\\a"},
        {"C:", "C:."},
        {"C:\\", "C:\\"},
        {"C:\\..\\x", "C:\\x"},
        {"c:/Users//me/./AppData/Local/", "c:\\Users\\me\\AppData\\Local"},
        {"C:a\\..\\..", "C:.."},  // drive-relative stays relative
        {"\\\\host\\share", "\\\\host\\share"},
        {"//host/share/../x", "\\\\host\\share\\x"},
        {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
        {"x/../b:c", ".\\b:c"},  // must not turn into a drive
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(WindowsPath, JoinPutsOneSeparatorBetweenNonEmptyParts) {
    struct Case {
        std::string a, b, c;
        std::string want;
    } cases[] = {
        {"a", "b", "c", "a\\b\\c"},
        {"", "vrel", "", "vrel"},
        {"", "", "", ""},
        {"a\\", "\\b", "", "a\\b"},
        {"\\", "\\b", "", "\\b"},  // never a UNC path made from separate parts
        {"a", "..", "b", "b"},
        {"C:", "vrel", "", "C:\\vrel"},  // one backslash after a bare drive too
        {"C:", "\\vrel", "", "C:\\vrel"},
        {"C:\\", "vrel", "", "C:\\vrel"},
        {"a", "\\\\b", "", "a\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath({c.a, c.b, c.c}), c.want) << c.a << "|" << c.b << "|" << c.c;
}
