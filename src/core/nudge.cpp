#include "core/nudge.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace vrel {

namespace {

// "::ffff:192.0.2.1" is 192.0.2.1 reached over an IPv6 socket.
std::string_view unmapped(std::string_view ip) {
    constexpr std::string_view mapped = "::ffff:";
    if (ip.size() > mapped.size() && equalsIgnoringCase(ip.substr(0, mapped.size()), mapped) &&
        ip.find('.') != std::string_view::npos) {
        ip.remove_prefix(mapped.size());
    }
    return ip;
}

}  // namespace

bool isLinkLocal(std::string_view ip) {
    ip = unmapped(ip);
    if (ip.find(':') == std::string_view::npos) return ip.starts_with("169.254.");
    // fe80::/10: the first group is fe80 to febf.
    const std::string first = lowerAscii(ip.substr(0, ip.find(':')));
    return first.size() == 4 && first.starts_with("fe") &&
           std::string_view("89ab").find(first[2]) != std::string_view::npos;
}

bool sameAddress(std::string_view a, std::string_view b) {
    return !a.empty() && equalsIgnoringCase(unmapped(a), unmapped(b));
}

LinkNudge::LinkNudge(Clock now, std::chrono::nanoseconds quiet) : now_(std::move(now)), quiet_(quiet) {}

LinkNudge::Hold::Hold(LinkNudge* nudge, std::stop_source cancel, std::string localAddress, Ends ends) : nudge_(nudge) {
    if (!nudge_) return;
    std::lock_guard lock(nudge_->m_);
    nudge_->held_ = std::move(cancel);
    nudge_->heldAddress_ = std::move(localAddress);
    nudge_->heldEnds_ = ends;
    nudge_->reason_.clear();
    id_ = ++nudge_->holdId_;
}

std::string LinkNudge::Hold::release(ReadEnd how) {
    if (!nudge_) return {};
    std::lock_guard lock(nudge_->m_);
    LinkNudge* n = std::exchange(nudge_, nullptr);
    if (n->holdId_ != id_) return {};  // a later session holds it now
    n->held_.reset();
    n->heldAddress_.clear();
    const auto endedAt = std::exchange(n->endedAt_, std::nullopt);
    std::string reason = std::exchange(n->reason_, {});
    if (how == ReadEnd::failedByItself) return {};
    if (endedAt) n->quietFrom_ = endedAt;
    return reason;
}

LinkNudge::Listen::Listen(LinkNudge& nudge, Wakeup& w) : nudge_(nudge), w_(&w) {
    std::lock_guard lock(nudge_.m_);
    nudge_.listeners_.push_back(w_);
}

LinkNudge::Listen::~Listen() {
    std::lock_guard lock(nudge_.m_);
    std::erase(nudge_.listeners_, w_);
}

// Under the lock, so that a hold released meanwhile is never raised and the reason is recorded
// only when this call was the one that stopped the session: a watchdog, a re-pair or a failed
// write that came first keeps its own account of the ending. Whether a quiet period follows is
// settled when the session lets go, once it knows whether its read had failed by itself first.
bool LinkNudge::endLocked(std::string_view reason, std::chrono::steady_clock::time_point t) {
    if (!held_ || !held_->request_stop()) return false;
    reason_ = std::string(reason);
    endedAt_ = t;
    return true;
}

bool LinkNudge::resumed() {
    std::lock_guard lock(m_);
    // Waking brings the network's own burst of changes; the session that follows is new enough.
    return endLocked(resumedReason, now_());
}

bool LinkNudge::addressChanged(const AddressChange& change) {
    std::lock_guard lock(m_);
    const auto t = now_();
    if (change.kind == AddressChange::Kind::added) {
        if (isLinkLocal(change.ip)) return false;
        if (onlineAt_ && t - *onlineAt_ < quiet_) return false;
        onlineAt_ = t;
        ++online_;
        for (Wakeup* w : listeners_) w->notify();
        return false;
    }
    if (!held_ || heldEnds_ == Hold::Ends::onResumeOnly || !sameAddress(change.ip, heldAddress_)) return false;
    if (quietFrom_ && t - *quietFrom_ < quiet_) return false;
    return endLocked(networkChangedReason, t);
}

std::uint64_t LinkNudge::online() const {
    std::lock_guard lock(m_);
    return online_;
}

}  // namespace vrel
