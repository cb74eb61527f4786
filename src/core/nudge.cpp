#include "core/nudge.h"

#include <utility>

namespace vrel {

LinkNudge::LinkNudge(Clock now, std::chrono::nanoseconds quiet) : now_(std::move(now)), quiet_(quiet) {}

LinkNudge::Hold::Hold(LinkNudge* nudge, std::stop_source cancel) : nudge_(nudge) {
    if (!nudge_) return;
    std::lock_guard lock(nudge_->m_);
    nudge_->held_ = std::move(cancel);
    nudge_->reason_.clear();
    id_ = ++nudge_->holdId_;
}

std::string LinkNudge::Hold::release() {
    if (!nudge_) return {};
    std::lock_guard lock(nudge_->m_);
    LinkNudge* n = std::exchange(nudge_, nullptr);
    if (n->holdId_ != id_) return {};  // a later session holds it now
    n->held_.reset();
    return std::exchange(n->reason_, {});
}

// Under the lock, so that a hold released meanwhile is never raised and the reason is recorded
// only when this call was the one that stopped the session: a watchdog or a failed read that came
// first keeps its own account of the ending.
bool LinkNudge::endLocked(std::string_view reason) {
    if (!held_ || !held_->request_stop()) return false;
    reason_ = std::string(reason);
    return true;
}

bool LinkNudge::resumed() {
    std::lock_guard lock(m_);
    if (!endLocked(resumedReason)) return false;
    // Waking brings the network's own burst of changes; the session that follows is new enough.
    quietFrom_ = now_();
    return true;
}

bool LinkNudge::networkChanged() {
    std::lock_guard lock(m_);
    const auto t = now_();
    if (quietFrom_ && t - *quietFrom_ < quiet_) return false;
    if (!endLocked(networkChangedReason)) return false;
    quietFrom_ = t;
    return true;
}

}  // namespace vrel
