// The address watch against a scripted stand-in of iphlpapi's notification calls, and once against
// the system's own.
#include "win/addresswatch_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

    void fire(MIB_NOTIFICATION_TYPE type) {
        MIB_UNICASTIPADDRESS_ROW row{};
        row.Address.si_family = AF_INET6;
        callback(context, type == MibInitialNotification ? nullptr : &row, type);
    }
};

TEST(AddressWatch, ReportsAddressesAddedAndRemovedInBothFamilies) {
    StandIn sys;
    std::atomic<int> changes{0};
    {
        AddressWatch watch(sys.calls(), [&] { ++changes; });
        EXPECT_FALSE(watch.error());
        EXPECT_EQ(sys.family, AF_UNSPEC);
        EXPECT_EQ(sys.initial, FALSE);
        ASSERT_TRUE(sys.callback);

        const std::pair<MIB_NOTIFICATION_TYPE, int> cases[] = {
            {MibAddInstance, 1},
            {MibDeleteInstance, 1},
            {MibParameterNotification, 0},  // a lifetime refreshed, duplicate detection done
            {MibInitialNotification, 0},
        };
        for (const auto& [type, counted] : cases) {
            const int before = changes.load();
            sys.fire(type);
            EXPECT_EQ(changes.load() - before, counted) << "notification type " << type;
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
    EXPECT_EQ(changes.load(), 2 + 40);
    // Stopped with the handle the registration gave.
    EXPECT_EQ(sys.cancelled, (std::vector<HANDLE>{&sys.token}));
}

TEST(AddressWatch, ARefusedRegistrationIsAnErrorAndNothingIsCancelled) {
    StandIn sys;
    sys.answer = ERROR_NOT_ENOUGH_MEMORY;
    {
        AddressWatch watch(sys.calls(), [] {});
        ASSERT_TRUE(watch.error());
        EXPECT_EQ(watch.error().text(), "cannot watch address changes: error 8");
    }
    EXPECT_TRUE(sys.cancelled.empty());
}

TEST(AddressWatch, TheSystemsCallsBindFromSystem32AndRegister) {
    auto calls = systemAddressCalls();
    ASSERT_FALSE(calls.err) << calls.err.text();
    AddressWatch watch(std::move(calls.value), [] {});
    EXPECT_FALSE(watch.error()) << watch.error().text();
}

}  // namespace
}  // namespace vrel::win
