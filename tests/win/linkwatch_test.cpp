// The address watch against a scripted stand-in of iphlpapi's notification calls, and once against
// the system's own; the power watch as the tray's window hands it messages.
#include "win/linkwatch_win.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vrel::win {
namespace {

// Plays iphlpapi: keeps what the watch registered and calls it back as the system would.
struct StandIn {
    ADDRESS_FAMILY family = 0xFFFF;
    BOOLEAN initial = TRUE;
    PUNICAST_IPADDRESS_CHANGE_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    NETIO_STATUS answer = NO_ERROR;
    std::vector<HANDLE> cancelled;
    int token = 0;

    AddressNotifyCalls calls() {
        return {[this](ADDRESS_FAMILY f, PUNICAST_IPADDRESS_CHANGE_CALLBACK cb, PVOID ctx, BOOLEAN init,
                       HANDLE* h) -> NETIO_STATUS {
                    family = f;
                    initial = init;
                    if (answer != NO_ERROR) return answer;
                    callback = cb;
                    context = ctx;
                    *h = &token;
                    return NO_ERROR;
                },
                [this](HANDLE h) -> NETIO_STATUS {
                    cancelled.push_back(h);
                    return NO_ERROR;
                }};
    }

    // One notification as iphlpapi makes it: a row for an address of `family` (the text is
    // parsed into it), or no row for the initial notification.
    void fire(MIB_NOTIFICATION_TYPE type, const char* ip = "2001:db8::1") {
        MIB_UNICASTIPADDRESS_ROW row{};
        if (std::strchr(ip, ':')) {
            row.Address.si_family = AF_INET6;
            row.Address.Ipv6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, ip, &row.Address.Ipv6.sin6_addr);
        } else {
            row.Address.si_family = AF_INET;
            row.Address.Ipv4.sin_family = AF_INET;
            ::inet_pton(AF_INET, ip, &row.Address.Ipv4.sin_addr);
        }
        callback(context, type == MibInitialNotification ? nullptr : &row, type);
    }
};

TEST(AddressWatch, ReportsAddressesAddedAndRemovedInBothFamilies) {
    StandIn sys;
    std::mutex m;
    std::vector<std::string> heard;
    {
        AddressWatch watch(sys.calls(), [&](const AddressChange& c) {
            std::lock_guard lock(m);
            heard.push_back((c.kind == AddressChange::Kind::added ? "+" : "-") + c.ip);
        });
        EXPECT_FALSE(watch.error());
        EXPECT_EQ(sys.family, AF_UNSPEC);
        EXPECT_EQ(sys.initial, FALSE);
        ASSERT_TRUE(sys.callback);

        const std::tuple<MIB_NOTIFICATION_TYPE, const char*, const char*> cases[] = {
            {MibAddInstance, "192.0.2.7", "+192.0.2.7"},
            {MibDeleteInstance, "2001:db8:0:0:0:0:0:9", "-2001:db8::9"},
            {MibParameterNotification, "192.0.2.7", nullptr},  // a lifetime refreshed, duplicate detection done
            {MibInitialNotification, "192.0.2.7", nullptr},
        };
        for (const auto& [type, ip, expected] : cases) {
            const std::size_t before = heard.size();
            sys.fire(type, ip);
            ASSERT_EQ(heard.size() - before, expected ? 1u : 0u) << "notification type " << type;
            if (expected) {
                EXPECT_EQ(heard.back(), expected);
            }
        }

        // A burst from the system's own threads: every add and delete is passed on; the nudge
        // behind it decides how many count.
        std::vector<std::jthread> burst;
        for (int t = 0; t < 4; ++t) {
            burst.emplace_back([&] {
                for (int i = 0; i < 10; ++i) sys.fire(i % 2 ? MibAddInstance : MibDeleteInstance);
            });
        }
    }
    EXPECT_EQ(heard.size(), 2u + 40u);
    // Stopped with the handle the registration gave.
    EXPECT_EQ(sys.cancelled, (std::vector<HANDLE>{&sys.token}));
}

// The watch and the link's nudge together, as the agent wires them: what real Windows reports for
// a PC on an IPv6 home network, with VPN and virtual adapters, against a link made from one address.
TEST(AddressWatch, OnlyTheLinksOwnAddressGoingEndsTheLink) {
    const char* own = "192.168.1.23";  // never dialled: only compared
    struct Row {
        const char* what;
        MIB_NOTIFICATION_TYPE type;
        const char* ip;
        bool ends;
        bool online;
    };
    const Row rows[] = {
        {"a new temporary IPv6 address", MibAddInstance, "2001:db8:1:2:a1b2:c3d4:e5f6:789", false, true},
        {"an old temporary address retired", MibDeleteInstance, "2001:db8:1:2:9f8e:7d6c:5b4a:3921", false, false},
        {"a VPN adapter going away", MibDeleteInstance, "10.8.0.6", false, false},
        {"a virtual switch's link-local address", MibDeleteInstance, "fe80::e4c1:2ff:fe3a:1", false, false},
        {"a virtual switch's link-local address back", MibAddInstance, "fe80::e4c1:2ff:fe3a:1", false, false},
        {"the link's own address", MibDeleteInstance, own, true, false},
    };
    StandIn sys;
    LinkNudge nudge;
    AddressWatch watch(sys.calls(), [&](const AddressChange& c) { nudge.addressChanged(c); });
    ASSERT_FALSE(watch.error());
    for (const Row& r : rows) {
        std::stop_source link;
        LinkNudge::Hold hold(&nudge, link, own);
        const auto before = nudge.online();
        sys.fire(r.type, r.ip);
        EXPECT_EQ(link.stop_requested(), r.ends) << r.what;
        EXPECT_EQ(nudge.online() != before, r.online) << r.what;
        EXPECT_EQ(hold.release(), r.ends ? "network changed" : "") << r.what;
    }
}

TEST(AddressWatch, ARefusedRegistrationIsAnErrorAndNothingIsCancelled) {
    StandIn sys;
    sys.answer = ERROR_NOT_ENOUGH_MEMORY;
    {
        AddressWatch watch(sys.calls(), [](const AddressChange&) {});
        ASSERT_TRUE(watch.error());
        EXPECT_EQ(watch.error().text(), "cannot watch address changes: error 8");
    }
    EXPECT_TRUE(sys.cancelled.empty());
}

TEST(AddressWatch, TheSystemsCallsBindFromSystem32AndRegister) {
    auto calls = systemAddressCalls();
    ASSERT_FALSE(calls.err) << calls.err.text();
    AddressWatch watch(std::move(calls.value), [](const AddressChange&) {});
    EXPECT_FALSE(watch.error()) << watch.error().text();
}

// Only the resume that comes on every wake counts, and the window answers it with TRUE; every other
// power event and any other message are left to the window.
TEST(PowerWatch, TakesOnlyTheResumeThatComesOnEveryWake) {
    int resumes = 0;
    PowerWatch watch([&] { ++resumes; });
    const struct {
        UINT msg;
        WPARAM wp;
        bool taken;
    } cases[] = {
        {WM_POWERBROADCAST, PBT_APMSUSPEND, false},       {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, true},
        {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, false}, {WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, false},
        {WM_TIMER, PBT_APMRESUMEAUTOMATIC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "message " << c.msg << ", event " << c.wp);
        const int before = resumes;
        LRESULT result = 0;
        EXPECT_EQ(watch.handle(c.msg, c.wp, 0, result), c.taken);
        EXPECT_EQ(resumes - before, c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(result, TRUE);
        }
    }
}

// The registration for suspend and resume follows the window: made when it opens, for the window
// itself, let go of once when its loop ends; one refused, or a system without the calls, has
// nothing to let go of.
TEST(PowerWatch, RegistersTheWindowWhenItOpensAndLetsGoOnceWhenItCloses) {
    const HWND window = reinterpret_cast<HWND>(0x1230);
    const HPOWERNOTIFY made = reinterpret_cast<HPOWERNOTIFY>(0x4560);
    const struct {
        const char* what;
        bool callsThere;
        HPOWERNOTIFY answer;
        std::vector<std::string> want;
    } cases[] = {
        {"registered", true, made, {"register the window, by window handle", "unregister what it made"}},
        {"refused", true, nullptr, {"register the window, by window handle"}},
        {"missing", false, nullptr, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        PowerNotifyCalls standIn;
        if (c.callsThere) {
            standIn.subscribe = [&](HANDLE recipient, DWORD flags) {
                calls.push_back(std::string("register ") + (recipient == window ? "the window" : "another") +
                                (flags == DEVICE_NOTIFY_WINDOW_HANDLE ? ", by window handle" : ", by other flags"));
                return c.answer;
            };
            standIn.unsubscribe = [&](HPOWERNOTIFY n) {
                calls.push_back(n == made ? "unregister what it made" : "unregister another");
                return TRUE;
            };
        }
        PowerWatch watch([] {}, standIn);
        watch.opened(window);
        watch.closed();
        watch.closed();  // a second end lets go of nothing more
        EXPECT_EQ(calls, c.want) << c.what;
    }
}

}  // namespace
}  // namespace vrel::win
