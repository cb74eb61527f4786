// System error texts as they reach the log: UTF-8 from the wide FormatMessage, English first.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "net/syserror_win.h"

namespace vrel::net {
namespace {

TEST(SystemErrorText, NamesTheCodeAfterTheSystemsOwnWords) {
    struct Case {
        unsigned long code;
        bool known;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, true},
        {ERROR_ACCESS_DENIED, true},
        {WSAECONNREFUSED, true},
        {0x2345678u, false},
    };
    for (const Case& c : cases) {
        const std::string text = systemErrorText(c.code);
        const std::string number = "error " + std::to_string(c.code);
        SCOPED_TRACE(text);
        EXPECT_TRUE(validUtf8(text));
        if (!c.known) {
            EXPECT_EQ(text, number);
            continue;
        }
        ASSERT_GT(text.size(), number.size() + 3);
        EXPECT_EQ(text.substr(text.size() - number.size() - 3), " (" + number + ")");
        const char last = text[text.size() - number.size() - 4];
        EXPECT_TRUE(last != '.' && last != '\n' && last != '\r' && last != ' ') << "untrimmed";
    }
}

// In a language written beyond ASCII the text arrives as UTF-8 (the narrow call would give the
// ANSI code page's bytes, or question marks). Languages the system has no text for give nothing.
TEST(SystemErrorText, TextsInOtherLanguagesAreUtf8) {
    const LANGID languages[] = {MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN),
                                MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)};
    for (LANGID lang : languages) {
        SCOPED_TRACE(lang);
        wchar_t wide[512]{};
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   ERROR_ACCESS_DENIED, lang, wide, 512, nullptr);
        const std::string text = systemMessageIn(ERROR_ACCESS_DENIED, lang);
        EXPECT_EQ(text.empty(), n == 0);
        EXPECT_TRUE(validUtf8(text)) << text;
        bool beyondAscii = false;
        for (DWORD i = 0; i < n; ++i) beyondAscii = beyondAscii || wide[i] > 0x7F;
        bool multiByte = false;
        for (char c : text) multiByte = multiByte || static_cast<unsigned char>(c) >= 0x80;
        EXPECT_EQ(multiByte, beyondAscii) << text;
    }
}

}  // namespace
}  // namespace vrel::net
