#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/utf8.h"

using namespace vrel;

namespace {

Msg msg(std::string type, std::string id = "", std::string message = "", std::int64_t rem = 0,
        std::string version = "") {
    return Msg{std::move(type), std::move(id), std::move(message), rem, std::move(version)};
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(Protocol, WritesCompactMembersInFieldOrderLeavingOutEmptyOnes) {
    struct Case {
        Msg in;
        std::string want;
    } cases[] = {
        {msg("hello", "", "", 0, "0.1.0"), R"({"type":"hello","agentVersion":"0.1.0"})"},
        {msg("ack", "T-1"), R"({"type":"ack","timerId":"T-1"})"},
        {msg("dismiss"), R"({"type":"dismiss"})"},
        {msg(""), R"({"type":""})"},
        {msg("timer.start", "a", "Tea", -5, "9"),
         R"({"type":"timer.start","timerId":"a","message":"Tea","remainingS":-5,"agentVersion":"9"})"},
        {msg("x", "", "", INT64_MIN), R"({"type":"x","remainingS":-9223372036854775808})"},
        {msg("x", "q\"b\\s\n\x01/"), R"({"type":"x","timerId":"q\"b\\s\n\u0001/"})"},
        {msg("x", "", "Zeit für Tee ☕"), R"({"type":"x","message":"Zeit für Tee ☕"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeMsg(c.in), c.want);
        EXPECT_EQ(encodeMsgLine(c.in), c.want + "\n");
    }
}

TEST(Protocol, WritesInvalidUtf8AsReplacementCharacterWithoutThrowing) {
    EXPECT_EQ(encodeMsg(msg("ack",
                            "a\xff"
                            "b")),
              "{\"type\":\"ack\",\"timerId\":\"a\xEF\xBF\xBD"
              "b\"}");
}

TEST(Protocol, PairRequestAlwaysWritesBothMembers) {
    EXPECT_EQ(encodePairRequest({"123456", "KIDS-PC"}), R"({"code":"123456","deviceName":"KIDS-PC"})");
    EXPECT_EQ(encodePairRequest({"", ""}), R"({"code":"","deviceName":""})");
}

TEST(Protocol, ReadsMessages) {
    struct Case {
        std::string json;
        bool ok;
        Msg want;
    } cases[] = {
        {R"({"type":"timer.start","timerId":"a","message":"Tea","remainingS":30,"agentVersion":"1"})", true,
         msg("timer.start", "a", "Tea", 30, "1")},
        {" \r\n\t{ \"type\" : \"x\" }\n ", true, msg("x")},
        {"null", true, msg("")},
        {" null ", true, msg("")},
        {"{}", true, msg("")},
        {R"({"type":null,"timerId":null,"message":null,"remainingS":null})", true, msg("")},
        {R"({"remainingS":-5})", true, msg("", "", "", -5)},
        {R"({"remainingS":86401})", true, msg("", "", "", 86401)},
        {R"({"remainingS":9223372036854775807})", true, msg("", "", "", INT64_MAX)},
        {R"({"remainingS":-9223372036854775808})", true, msg("", "", "", INT64_MIN)},
        {R"({"remainingS":-0})", true, msg("")},
        // Capitals, or any other letter case, fill the field.
        {R"({"TYPE":"a","TIMERID":"b","Message":"c","REMAININGS":7,"AgentVersion":"d"})", true,
         msg("a", "b", "c", 7, "d")},
        // Other members are skipped whatever they hold, nested look-alikes included.
        {R"({"x":{"timerId":5,"a":[1,{"type":null}]},"y":[[],{}],"z":1.5,"w":true,"type":"t"})", true, msg("t")},
        {R"({"message":"\u00e9\ud83d\ude00\n"})", true, msg("", "", "é😀\n")},
        {R"({"timerId":"a","timerId":"b"})", true, msg("", "b")},
        // An escaped surrogate without its partner is grammatical: U+FFFD in a text that is used.
        {R"({"message":"Tea \ud83d"})", true, msg("", "", "Tea \xEF\xBF\xBD")},
        {R"({"message":"\uDE00a\ud83d\ud83d\ude00\udbff"})", true,
         msg("", "",
             "\xEF\xBF\xBD"
             "a\xEF\xBF\xBD😀\xEF\xBF\xBD")},
        {R"({"timerId":"\\ud83d","type":"\"\ud800\""})", true, msg("\"\xEF\xBF\xBD\"", "\\ud83d")},
        {R"({"x\udc00":"\ud800","y":["\udfff"],"type":"t"})", true, msg("t")},
        // A number beyond the double range is grammatical: a skipped member is skipped.
        {R"({"x":1e400,"y":[-1E+999,{"z":0.5e309}],"type":"t"})", true, msg("t")},
        {R"({"x":)" + repeat("9", 400) + R"(,"type":"t"})", true, msg("t")},
        {R"({"x":1e-400,"type":"t"})", true, msg("t")},

        {R"({"timerId":123})", false, {}},
        {R"({"timerId":true})", false, {}},
        {R"({"timerId":["a"]})", false, {}},
        {R"({"message":{}})", false, {}},
        {R"({"remainingS":30.0})", false, {}},
        {R"({"remainingS":3e1})", false, {}},
        {R"({"remainingS":9223372036854775808})", false, {}},
        {R"({"remainingS":-9223372036854775809})", false, {}},
        {R"({"remainingS":"30"})", false, {}},
        {R"({"remainingS":false})", false, {}},
        {R"({"remainingS":1e400})", false, {}},
        {R"({"remainingS":-1e400})", false, {}},
        {R"({"remainingS":)" + repeat("9", 400) + "}", false, {}},
        {R"({"message":"\ud83"})", false, {}},
        {R"({"message":"\ud83d\u"})", false, {}},
        {R"({"x":1e400 1})", false, {}},
        {R"({"x":01e400})", false, {}},
        // A byte-order mark is not JSON white space.
        {"\xEF\xBB\xBF{\"type\":\"x\"}", false, {}},
        {"\xEF\xBB\xBFnull", false, {}},
        {" \xEF\xBB\xBF{}", false, {}},
        {R"({"type":"a"} x)", false, {}},
        {R"({"type":"a"}{})", false, {}},
        {R"({"type":"a"}null)", false, {}},
        {"[]", false, {}},
        {R"(["type","a"])", false, {}},
        {R"("timer.start")", false, {}},
        {"5", false, {}},
        {"true", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"{", false, {}},
        {R"({"type":"a",})", false, {}},
        {R"({'type':'a'})", false, {}},
        {"nul", false, {}},
        {"{\"type\":\"a\xff\"}", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Msg out = msg("stale", "stale", "stale", 99, "stale");  // every read starts from a fresh record
        const Error err = decodeMsg(c.json, out);
        EXPECT_EQ(!err, c.ok) << err.text();
        EXPECT_EQ(out, c.want);
        if (err) {
            EXPECT_FALSE(err.text().empty());
        }
    }
}

TEST(Protocol, ReadsTheFirstValueOfAPairingAnswer) {
    struct Case {
        std::string body;
        bool ok;
        std::string device, token;
    } cases[] = {
        {R"({"deviceId":"d1","token":"tok"})", true, "d1", "tok"},
        {R"({"deviceId":"d1","token":"tok"} trailing text, not examined)", true, "d1", "tok"},
        {R"({"token":"a"}{"token":"b"})", true, "", "a"},
        {"{\"token\":\"a\"}\n<html>", true, "", "a"},
        {R"({"DEVICEID":"d","Token":"t","extra":{"token":"x"}})", true, "d", "t"},
        {"{\"to\xE2\x84\xAA"
         "en\":\"kelvin\"}",
         true, "", "kelvin"},  // KELVIN SIGN folds to k
        {"null", true, "", ""},
        {"{}", true, "", ""},
        {R"({"token":5})", false, "", ""},
        {R"({"token":"a")", false, "", ""},
        {R"(["token"])", false, "", ""},
        {R"({"token":"t\udbff","x":1e400} and then \ud800 1e999)", true, "", "t\xEF\xBF\xBD"},
        {"\xEF\xBB\xBF{\"token\":\"t\"}", false, "", ""},
        {"", false, "", ""},
        {"<html>", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PairResponse out{"stale", "stale"};
        const Error err = decodePairResponse(c.body, out);
        EXPECT_EQ(!err, c.ok) << err.text();
        EXPECT_EQ(out.DeviceID, c.device);
        EXPECT_EQ(out.Token, c.token);
    }
}

TEST(Protocol, MessageOf140CharactersSurvivesTheRoundTrip) {
    const std::string text = repeat("ж😀", 70);
    Msg out;
    ASSERT_FALSE(decodeMsg(encodeMsg(msg("timer.start", "a", text, 1)), out));
    EXPECT_EQ(out.Message, text);
    EXPECT_EQ(countCodePoints(out.Message), maxMessageChars);
}
