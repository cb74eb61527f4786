#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/supervisor.h"
#include "core/trim_space.h"
#include "win/hostname_win.h"
#include "win/tokenstore_win.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

class TokenFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vrel-link-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(dir_);
        path_ = dir_ / "token";
        fs::remove(path_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string pathUtf8() const { return path_.string(); }
    std::string raw() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeRaw(const std::string& s) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << s;
    }

    fs::path dir_, path_;
};

}  // namespace

TEST_F(TokenFile, ProtectedRoundTripAndTruncation) {
    win::DpapiTokenStore store(pathUtf8());
    const std::string token = "tok-\xC3\xBC-0123456789";
    ASSERT_FALSE(store.write(std::string(600, 'x')));
    ASSERT_FALSE(store.write(token));
    std::string onDisk = raw();
    EXPECT_FALSE(onDisk.empty());
    EXPECT_EQ(onDisk.find("0123456789"), std::string::npos);  // not in clear
    Result<std::string> back = store.read();
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.value, token);
    EXPECT_EQ(::GetFileAttributesW(path_.wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(TokenFile, PlainTextIsAcceptedAndTrimmedByTheSupervisor) {
    writeRaw("plain-token\r\n");
    win::DpapiTokenStore store(pathUtf8());
    Result<std::string> r = store.read();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, "plain-token\r\n");
    EXPECT_EQ(trimSpace(r.value), "plain-token");
}

// A protected file from another account or PC, or one cut short, fails CryptUnprotectData; its
// bytes are no token, so the file is deleted and reading fails, on which the supervisor pairs
// instead of dialling (the token_file fuzz target checks that whole road).
TEST_F(TokenFile, UndecryptableFileThatIsNoTokenIsDeleted) {
    std::string blob;
    {
        win::DpapiTokenStore store(pathUtf8());
        ASSERT_FALSE(store.write("tok-0123456789"));
        blob = raw();
    }
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string content;
        bool token;
    };
    const Case cases[] = {
        {"blob cut short", blob.substr(0, blob.size() / 2), false},
        {"blob with a byte changed", blob.substr(0, blob.size() - 1) + char(blob.back() ^ 1), false},
        {"binary with NULs", "\x01\x00\x00\x00\xD0\x8C\x9D\xDF"s, false},
        {"empty", "", false},
        {"only white space", " \r\n", false},
        {"non-ASCII text", "tok-\xC3\xBC", false},
        {"plain text token", " plain-token\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeRaw(c.content);
        win::DpapiTokenStore store(pathUtf8());
        Result<std::string> r = store.read();
        EXPECT_EQ(!r.err, c.token) << r.value;
        EXPECT_EQ(fs::exists(path_), c.token);
        if (c.token) {
            EXPECT_EQ(trimSpace(r.value), "plain-token");
        }
    }
}

TEST_F(TokenFile, MissingFileAndFailures) {
    win::DpapiTokenStore store(pathUtf8());
    EXPECT_TRUE(store.read().err);
    EXPECT_TRUE(store.remove());
    ASSERT_FALSE(store.write("t"));
    EXPECT_FALSE(store.remove());
    EXPECT_FALSE(fs::exists(path_));

    win::DpapiTokenStore nowhere((dir_ / "no such folder" / "token").string());
    EXPECT_TRUE(nowhere.write("t"));
}

TEST(HostName, PhysicalDnsHostNameIsKnown) { EXPECT_FALSE(win::physicalHostName().empty()); }
