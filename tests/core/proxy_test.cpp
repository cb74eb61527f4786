#include "core/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "wire/connect_tunnel.h"

namespace vrel::proxy {
namespace {

using namespace std::chrono_literals;

TEST(ProxyList, PicksTheEntryForTheScheme) {
    struct Case {
        std::string_view list;
        Scheme scheme;
        std::optional<Endpoint> expected;
    };
    const Case cases[] = {
        {"proxy.school:3128", Scheme::https, Endpoint{"proxy.school", 3128}},
        {"proxy.school:3128", Scheme::http, Endpoint{"proxy.school", 3128}},
        {"proxy.school", Scheme::https, Endpoint{"proxy.school", 80}},
        {"http://proxy.school:8080/", Scheme::https, Endpoint{"proxy.school", 8080}},
        {"http=web:80;https=secure:443", Scheme::https, Endpoint{"secure", 443}},
        {"http=web:80;https=secure:443", Scheme::http, Endpoint{"web", 80}},
        {"HTTPS=Secure:443", Scheme::https, Endpoint{"Secure", 443}},
        // A scheme's own entry wins over a general one, wherever it stands.
        {"general:1 https=secure:2", Scheme::https, Endpoint{"secure", 2}},
        {"general:1; http=web:2", Scheme::https, Endpoint{"general", 1}},
        {"  ;; first:1 ; second:2 ", Scheme::http, Endpoint{"first", 1}},
        // Only an entry for the other scheme: no proxy for this one.
        {"http=web:80", Scheme::https, std::nullopt},
        {"ftp=files:21;socks=sock:1080", Scheme::https, std::nullopt},
        {"socks://sock:1080", Scheme::https, std::nullopt},
        {"[::1]:3128", Scheme::https, Endpoint{"::1", 3128}},
        {"10.0.0.1:3128", Scheme::https, Endpoint{"10.0.0.1", 3128}},
        // Unusable entries are skipped.
        {"proxy:0;proxy:65536;proxy:x1;:80;[::1;ok:1", Scheme::http, Endpoint{"ok", 1}},
        {"", Scheme::http, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pickProxy(c.list, c.scheme), c.expected) << c.list;
    }
}

TEST(ProxyBypass, MatchesNamesWildcardsAndLocal) {
    struct Case {
        std::string_view list;
        std::string_view host;
        bool expected;
    };
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "localhost", true},
        {"<local>", "vrel.example", false},
        {"<local>", "10.0.0.1", false},
        {"<local>", "::1", false},
        {"*.school.example", "timer.school.example", true},
        {"*.school.example", "school.example", false},
        {"*.SCHOOL.example", "Timer.School.Example", true},
        {"10.*", "10.1.2.3", true},
        {"10.*", "110.1.2.3", false},
        {"*timer*", "my-timer-host", true},
        {"timer.example", "timer.example", true},
        {"timer.example", "timer.example.evil", false},
        {"timer.example", "xtimer.example", false},
        {"a.example;b.example <local>", "b.example", true},
        {"a.example; b.example", "c.example", false},
        {"http://timer.example", "timer.example", true},
        {"[::1]", "::1", true},
        {"<-loopback>", "localhost", false},
        {"*", "anything.at.all", true},
        {"", "timer.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bypassed(c.list, c.host), c.expected) << c.list << " / " << c.host;
    }
}

TEST(ProxyChoice, AutomaticFirstThenTheManualSettings) {
    const Endpoint manual{"manual", 3128};
    const Endpoint found{"found", 8080};
    using K = AutoAnswer::Kind;
    struct Case {
        const char* what;
        UserSettings settings;
        std::optional<AutoAnswer> answer;  // none: discovery must not be asked
        std::string_view host;
        std::optional<Endpoint> expected;
    };
    const Case cases[] = {
        {"no settings", {}, std::nullopt, "timer.example", std::nullopt},
        {"manual", {false, "", "manual:3128", ""}, std::nullopt, "timer.example", manual},
        {"manual, bypassed", {false, "", "manual:3128", "*.example"}, std::nullopt, "timer.example", std::nullopt},
        {"manual, local bypassed", {false, "", "manual:3128", "<local>"}, std::nullopt, "intranet", std::nullopt},
        {"manual, local not bypassed", {false, "", "manual:3128", "<local>"}, std::nullopt, "timer.example", manual},
        {"detection finds one",
         {true, "", "manual:3128", ""},
         AutoAnswer{K::named, "found:8080", ""},
         "timer.example",
         found},
        {"script says direct",
         {false, "http://wpad/p.pac", "manual:3128", ""},
         AutoAnswer{K::direct, "", ""},
         "timer.example",
         std::nullopt},
        {"discovery fails: manual", {true, "", "manual:3128", ""}, AutoAnswer{K::failed, "", ""}, "timer.example", manual},
        {"discovery fails, no manual", {true, "", "", ""}, AutoAnswer{K::failed, "", ""}, "timer.example", std::nullopt},
        {"discovery's own bypass",
         {true, "", "", ""},
         AutoAnswer{K::named, "found:8080", "timer.*"},
         "timer.example",
         std::nullopt},
    };
    for (const auto& c : cases) {
        int asked = 0;
        AskAuto ask = [&] {
            ++asked;
            return c.answer.value_or(AutoAnswer{});
        };
        EXPECT_EQ(chooseProxy(c.settings, ask, Scheme::https, c.host), c.expected) << c.what;
        EXPECT_EQ(asked, c.answer ? 1 : 0) << c.what;
    }
}

}  // namespace
}  // namespace vrel::proxy
