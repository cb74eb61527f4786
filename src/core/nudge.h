// Early ends for a connected session whose link is most likely dead although nothing on it says so:
// the PC has just woken from sleep, or the address its link was made from has gone. Either would
// otherwise go unnoticed until the session's watchdog fires. And the other way round: an address
// that arrives while the link waits out a back-off is a sign that the network is back, worth a
// dial now.
//
// The platform layer reports what it saw; a connected session holds the nudge for as long as it
// lasts, and the supervisor's back-off wait listens to it. A session that is still dialling, or no
// session at all, is left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.h"

namespace vrel {

// The reasons, as the supervisor's log line shows them.
inline constexpr std::string_view resumedReason = "resumed from sleep";
inline constexpr std::string_view networkChangedReason = "network changed";

// One network change comes as a burst of notifications (old addresses go, new ones come, IPv6
// follows IPv4). After an address has ended a session, or cut a back-off short, further ones
// of that kind are ignored for this long.
inline constexpr std::chrono::seconds networkQuietPeriod{5};

// An IPv4 or IPv6 unicast address of the PC that came or went.
struct AddressChange {
    enum class Kind { added, deleted };
    Kind kind = Kind::added;
    std::string ip;  // in the text form inet_ntop gives, without a zone
};

// 169.254.0.0/16 and fe80::/10: every adapter makes these up by itself, so they say nothing about
// a network being joined or left.
bool isLinkLocal(std::string_view ip);

// Whether two address texts name one address: case does not matter, nor an IPv4 address written
// as IPv4-mapped IPv6.
bool sameAddress(std::string_view a, std::string_view b);

class LinkNudge {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LinkNudge(Clock now = std::chrono::steady_clock::now, std::chrono::nanoseconds quiet = networkQuietPeriod);
    LinkNudge(const LinkNudge&) = delete;
    LinkNudge& operator=(const LinkNudge&) = delete;

    // A session's hold: while it lasts, a nudge raises `cancel`. `localAddress` is the address of
    // the link's own socket (to the proxy when tunnelling); only its loss ends the session. A dial
    // holds it for resumes only: an address that goes meanwhile says nothing about a link not yet
    // made. Made on the session's own stack; a null nudge makes a hold that never fires.
    class Hold {
    public:
        enum class Ends { onAnyNudge, onResumeOnly };
        Hold(LinkNudge* nudge, std::stop_source cancel, std::string localAddress = {}, Ends ends = Ends::onAnyNudge);
        ~Hold() { (void)release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // How the session's read ended: cancelled (by whatever raised the session's signal first)
        // or by a failure of its own, which then came before any nudge.
        enum class ReadEnd { cancelled, failedByItself };

        // Lets go; from then on nothing is raised. The reason when a nudge ended the session, else
        // empty. A nudge that raised the signal only after the read had failed by itself takes no
        // credit: no reason, and no quiet period.
        std::string release(ReadEnd how = ReadEnd::cancelled);

    private:
        LinkNudge* nudge_;
        std::uint64_t id_ = 0;
    };

    // While it lives, `w` is notified each time the network comes back (see online()).
    class Listen {
    public:
        Listen(LinkNudge& nudge, Wakeup& w);
        ~Listen();
        Listen(const Listen&) = delete;
        Listen& operator=(const Listen&) = delete;

    private:
        LinkNudge& nudge_;
        Wakeup* w_;
    };

    // The PC has resumed from sleep or hibernation. True when that ended a session (raised its
    // signal first).
    bool resumed();
    // An address was added or deleted. True when that ended a session: a deletion of the held
    // session's own address, outside the quiet period after the last session an address ended.
    // An added address that is not link-local counts as the network coming back, at most once
    // per quiet period; additions never end a session.
    bool addressChanged(const AddressChange& change);

    // How many times the network has come back so far: a back-off wait that sees this move on
    // dials at once.
    std::uint64_t online() const;

private:
    bool endLocked(std::string_view reason, std::chrono::steady_clock::time_point t);

    const Clock now_;
    const std::chrono::nanoseconds quiet_;
    mutable std::mutex m_;
    std::optional<std::stop_source> held_;
    std::string heldAddress_;
    Hold::Ends heldEnds_ = Hold::Ends::onAnyNudge;
    std::uint64_t holdId_ = 0;
    std::string reason_;  // why a nudge raised the held session's signal, until it is released
    std::optional<std::chrono::steady_clock::time_point> endedAt_;  // and when: a quiet period may follow
    std::optional<std::chrono::steady_clock::time_point> quietFrom_;
    std::optional<std::chrono::steady_clock::time_point> onlineAt_;
    std::uint64_t online_ = 0;
    std::vector<Wakeup*> listeners_;
};

}  // namespace vrel
