// Early ends for a connected session whose link is most likely dead although nothing on it says so:
// the PC has just woken from sleep, or its network addresses have changed. Either would otherwise
// go unnoticed until the session's watchdog fires.
//
// The platform layer reports what it saw; a connected session holds the nudge for as long as it
// lasts. A session that is still dialling, or no session at all, is left alone.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vrel {

// The reasons, as the supervisor's log line shows them.
inline constexpr std::string_view resumedReason = "resumed from sleep";
inline constexpr std::string_view networkChangedReason = "network changed";

// After the nudge has ended a session, address changes are ignored for this long: one network
// change arrives as a burst of notifications (old addresses go, new ones come, IPv6 follows IPv4).
inline constexpr std::chrono::seconds networkQuietPeriod{5};

class LinkNudge {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LinkNudge(Clock now = std::chrono::steady_clock::now,
                       std::chrono::nanoseconds quiet = networkQuietPeriod);
    LinkNudge(const LinkNudge&) = delete;
    LinkNudge& operator=(const LinkNudge&) = delete;

    // A connected session's hold: while it lasts, a nudge raises `cancel`. Made on the session's
    // own stack; a null nudge makes a hold that never fires.
    class Hold {
    public:
        Hold(LinkNudge* nudge, std::stop_source cancel);
        ~Hold() { (void)release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Lets go; from then on nothing is raised. The reason when a nudge ended the session,
        // else empty.
        std::string release();

    private:
        LinkNudge* nudge_;
        std::uint64_t id_ = 0;
    };

    // The PC has resumed from sleep or hibernation. True when that ended a session.
    bool resumed();
    // An address of the PC was added or removed. True when that ended a session; false for
    // every further change within the quiet period after the last session it ended.
    bool networkChanged();

private:
    bool endLocked(std::string_view reason);

    const Clock now_;
    const std::chrono::nanoseconds quiet_;
    std::mutex m_;
    std::optional<std::stop_source> held_;
    std::uint64_t holdId_ = 0;
    std::string reason_;
    std::optional<std::chrono::steady_clock::time_point> quietFrom_;
};

}  // namespace vrel
