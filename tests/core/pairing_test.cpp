#include "core/pairing.h"
#include "core/link_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vrel;
using namespace std::chrono_literals;

namespace {

struct MemStore : TokenStore {
    std::optional<std::string> content;
    bool failWrite = false;
    Result<std::string> read() override {
        if (!content) return {{}, Error("missing")};
        return {*content, {}};
    }
    Error write(std::string_view t) override {
        if (failWrite) return Error("denied");
        content = std::string(t);
        return {};
    }
    Error remove() override {
        content.reset();
        return {};
    }
};

struct Sent {
    std::string url, body;
    std::chrono::steady_clock::duration left;
    BodyLimits limits;
};

struct Rig {
    MemStore store;
    std::vector<HttpReply> replies;  // one per exchange, in order
    std::vector<Sent> sent;
    std::vector<std::optional<std::string>> codes;  // what the user types; nullopt closes
    std::vector<std::string> hints, logs;
    std::string host = "KIDS-PC";

    LinkConfig link;

    Pairing make() {
        LinkConfig& d = link;
        d.serverURL = "https://example.test/base";
        d.store = &store;
        d.hostName = [this] { return host; };
        d.postJSON = [this](const std::string& url, std::string_view body, Deadline dl, BodyLimits limits) {
            sent.push_back({url, std::string(body), dl - std::chrono::steady_clock::now(), limits});
            HttpReply r = replies.at(sent.size() - 1);
            return r;
        };
        d.askCode = [this](const std::string& hint) {
            hints.push_back(hint);
            return codes.at(hints.size() - 1);
        };
        d.log = [this](std::string_view l) { logs.emplace_back(l); };
        return Pairing(link);
    }
};

HttpReply answer(int status, std::string body) { return {status, std::move(body), {}}; }
HttpReply noAnswer() { return {0, {}, Error("connection refused")}; }

}  // namespace

TEST(Pair, SendsTheCodeAndHostNameToApiPairWithinTheTimeLimit) {
    Rig r;
    r.replies = {answer(200, R"({"deviceId":"d1","token":"T0K"})"), answer(200, R"({"token":"x"})")};
    Pairing p = r.make();
    EXPECT_EQ(p.pair("123456").value, "T0K");
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].url, "https://example.test/base/api/pair");
    EXPECT_EQ(r.sent[0].body, R"({"code":"123456","deviceName":"KIDS-PC"})");
    EXPECT_LE(r.sent[0].left, 15s);
    EXPECT_GT(r.sent[0].left, 14s);
    // Of a refusal only the reason's first 200 bytes are awaited; a 200 answer may be larger.
    EXPECT_EQ(r.sent[0].limits.forStatus(400), 200u);
    EXPECT_EQ(r.sent[0].limits.forStatus(503), 200u);
    EXPECT_EQ(r.sent[0].limits.forStatus(200), 64u * 1024);

    r.host.clear();  // a host name that cannot be had
    EXPECT_FALSE(p.pair(" 12 34 ").err);
    EXPECT_EQ(r.sent[1].body, R"({"code":" 12 34 ","deviceName":""})");
}

TEST(Pair, AnswersBecomeTheTextsShownToTheUser) {
    struct Case {
        HttpReply reply;
        std::string token, err;
    };
    const std::string unexpected = "Unexpected reply from vrel.family.";
    const Case cases[] = {
        {noAnswer(), "", "Can't reach vrel.family. Check the internet connection."},
        {answer(200, R"({"token":" spaced "})"), " spaced ", ""},
        {answer(200, R"({"token":""})"), "", unexpected},
        {answer(500, "  Internal error\r\n"), "", "Internal error."},
        {answer(429, std::string(300, 'x')), "", std::string(200, 'x') + "."},
    };
    for (const Case& c : cases) {
        Rig r;
        r.replies = {c.reply};
        Result<std::string> got = r.make().pair("1");
        EXPECT_EQ(got.value, c.token) << c.reply.body;
        EXPECT_EQ(got.err.text(), c.err) << c.reply.body;
    }
}

TEST(PairInteractive, RetriesWithTheErrorAsHintAndStoresTheToken) {
    Rig r;
    r.codes = {"111111", "222222", "333333"};
    r.replies = {noAnswer(), answer(400, "bad code\n"), answer(200, R"({"token":"tok"})")};
    EXPECT_EQ(r.make().pairInteractive(), "tok");
    EXPECT_EQ(r.hints, (std::vector<std::string>{"", "Can't reach vrel.family. Check the internet connection.\n",
                                                 "bad code.\n"}));
    EXPECT_EQ(r.logs, (std::vector<std::string>{"pair: Can't reach vrel.family. Check the internet connection.",
                                                "pair: bad code."}));
    EXPECT_EQ(r.store.content, "tok");
}

TEST(PairInteractive, ClosedDialogMeansNoExchangeAndNoToken) {
    Rig r;
    r.codes = {std::nullopt};
    EXPECT_EQ(r.make().pairInteractive(), "");
    EXPECT_TRUE(r.sent.empty());
    EXPECT_FALSE(r.store.content);
}

TEST(PairInteractive, TokenIsReturnedWhenItCannotBeStoredAndNeverLogged) {
    Rig r;
    r.store.failWrite = true;
    r.codes = {"1", "2"};
    r.replies = {answer(200, R"({"deviceId":"only"})"), answer(200, R"({"token":"s3cret"})")};
    EXPECT_EQ(r.make().pairInteractive(), "s3cret");
    EXPECT_FALSE(r.store.content);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], "pair: Unexpected reply from vrel.family.");
}

// What the code field may hold when "Pair" is pressed: typed, pasted with a space or a dash, or
// typed through an IME in full-width digits. Anything else is no code, and nothing is sent.
TEST(CodeFromField, TakesWhatPeoplePasteAndNothingElse) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {" 123 456 ", "123456"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", "123456"},  // １２３４５６
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x8D\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
         "123456"},  // １２３－４５６
        {"123\xE3\x80\x80"
         "456",
         "123456"},  // ideographic space
        {"123\xE2\x80\x93"
         "456",
         "123456"},  // en dash
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"123 4567", std::nullopt},
        {"12345a", std::nullopt},
        {"123.456", std::nullopt},
        {"123_456", std::nullopt},
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", std::nullopt},  // Arabic-Indic digits
        {"12345\xEF\xBC", std::nullopt},                                     // cut off inside a character
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [field, code] : cases) EXPECT_EQ(codeFromField(field), code) << field;
}
