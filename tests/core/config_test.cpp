#include "core/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vrel;

TEST(Config, ServerURLFromVrelServer) {
    struct Case {
        std::optional<std::string> env;
        std::string want;
    } cases[] = {
        {std::nullopt, "https://vrel.family"},
        {"", "https://vrel.family"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"https://example.test/base///", "https://example.test/base"},
        {"/", ""},  // only slashes: empty, not the default
        {"////", ""},
        {" https://x.test / ", " https://x.test / "},  // blanks are kept, so is the last slash before one
        {"https://x.test/ //", "https://x.test/ "},
        {"ftp:\\\\odd", "ftp:\\\\odd"},  // the scheme is not examined
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configFrom(c.env, "C:\\L").serverURL, c.want) << c.env.value_or("<unset>");
    }
}

TEST(Config, FilesLieInVrelUnderLocalAppData) {
    struct Case {
        std::optional<std::string> env;
        std::string appDir;
    } cases[] = {
        {"C:\\Users\\kid\\AppData\\Local", "C:\\Users\\kid\\AppData\\Local\\vrel"},
        {"C:/Users/kid/AppData/Local/", "C:\\Users\\kid\\AppData\\Local\\vrel"},
        {"D:\\", "D:\\vrel"},
        {"C:", "C:\\vrel"},
        {"\\\\server\\share\\kid", "\\\\server\\share\\kid\\vrel"},
        {std::nullopt, "vrel"},  // relative to the working folder
        {"", "vrel"},
    };
    for (const Case& c : cases) {
        const Config cfg = configFrom(std::nullopt, c.env);
        EXPECT_EQ(cfg.appDir, c.appDir);
        EXPECT_EQ(cfg.tokenPath, c.appDir + "\\token");
        EXPECT_EQ(cfg.logPath, c.appDir + "\\agent.log");
    }
}

TEST(Config, ProcessValueIsWhatWasSet) {
    const Config saved = config();
    setConfig(configFrom("http://127.0.0.1:1/", "C:\\L"));
    EXPECT_EQ(config().serverURL, "http://127.0.0.1:1");
    EXPECT_EQ(config().tokenPath, "C:\\L\\vrel\\token");
    setConfig(saved);
}
