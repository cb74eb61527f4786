#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrel {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsAsTheCRuntimeDoes) {
    struct Case {
        std::string line;
        Args want;
    };
    const Case cases[] = {
        {"vrel-agent.exe", {"vrel-agent.exe"}},
        {"", {""}},
        {R"("C:\Program Files\vrel\vrel-agent.exe" /uninstall)",
         {R"(C:\Program Files\vrel\vrel-agent.exe)", "/uninstall"}},
        // The program name takes no escapes: a backslash before its closing quote stays.
        {R"("C:\dir\"  a)", {R"(C:\dir\)", "a"}},
        {"a.exe \t b  c\t", {"a.exe", "b", "c"}},
        {R"(a.exe "b c" d"e f"g)", {"a.exe", "b c", "de fg"}},
        {R"(a.exe \\server\share c:\x\)", {"a.exe", R"(\\server\share)", R"(c:\x\)"}},
        {R"(a.exe \"b \\"c d" \\\"e)", {"a.exe", R"("b)", R"(\c d)", R"(\"e)"}},
        {R"(a.exe "b""c" "")", {"a.exe", R"(b"c)", ""}},
        {R"(a.exe "unclosed arg)", {"a.exe", "unclosed arg"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.want) << c.line;
    }
}

TEST(CommandLine, QuotedArgumentsComeBackUnchanged) {
    for (std::string arg :
         {"", "plain", "two words", R"(C:\Users\A B\AppData\Local\vrel\vrel-agent.exe)", R"(ends in a slash\)",
          R"(ends in two\\)", R"(a "quote")", R"(\"x\\")", "tab\there", "caf\xc3\xa9"}) {
        const std::string line = "p.exe " + quoteArgument(arg) + " next";
        EXPECT_EQ(splitCommandLine(line), (Args{"p.exe", arg, "next"})) << line;
    }
}

TEST(CommandLine, OnlyKnownSwitchesChangeWhatAStartDoes) {
    using K = StartRequest::Kind;
    struct Case {
        std::string line;
        StartRequest want;
    };
    const Case cases[] = {
        {R"("C:\x\vrel-agent.exe")", {}},
        {R"("C:\x\vrel-agent.exe" /uninstall)", {K::uninstall, 0, ""}},
        {"vrel-agent.exe /UNINSTALL", {K::uninstall, 0, ""}},
        {"vrel-agent.exe /Uninstall extra words", {K::uninstall, 0, ""}},
        // Unknown arguments run the agent as if there were none.
        {"vrel-agent.exe /bogus", {}},
        {"vrel-agent.exe uninstall", {}},
        {"vrel-agent.exe -uninstall", {}},
        {"vrel-agent.exe /uninstallx", {}},
        {"vrel-agent.exe /bogus /uninstall", {}},
        {"vrel-agent.exe \"/uninstall\"", {K::uninstall, 0, ""}},
        {R"(t.exe /uninstall-finish 1234 "C:\A B\vrel\vrel-agent.exe")",
         {K::finishUninstall, 1234, R"(C:\A B\vrel\vrel-agent.exe)"}},
        // A hand-over that is not whole is no hand-over.
        {"t.exe /uninstall-finish 1234", {}},
        {"t.exe /uninstall-finish 0 C:\\x.exe", {}},
        {"t.exe /uninstall-finish 12x C:\\x.exe", {}},
        {"t.exe /uninstall-finish -5 C:\\x.exe", {}},
        {"t.exe /uninstall-finish 99999999999999999999999 C:\\x.exe", {}},
        {"t.exe /uninstall-finish 5 \"\"", {}},
        {"t.exe /uninstall-finish 5 C:\\x.exe more", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startRequestFrom(c.line), c.want) << c.line;
    }
}

}  // namespace
}  // namespace vrel
