#include "net/race.h"

namespace vrel::net {

std::vector<Address> interleaveFamilies(const std::vector<Address>& preferred) {
    if (preferred.empty()) return {};
    std::vector<Address> first, second;
    for (const Address& a : preferred) (a.v6() == preferred.front().v6() ? first : second).push_back(a);
    std::vector<Address> out;
    out.reserve(preferred.size());
    for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < second.size()) out.push_back(second[i]);
    }
    return out;
}

RaceSchedule::RaceSchedule(std::size_t attempts, std::chrono::milliseconds delay)
    : attempts_(attempts), delay_(delay), failed_(attempts, false) {}

std::optional<std::size_t> RaceSchedule::due(Clock::time_point now) {
    if (started_ >= attempts_) return std::nullopt;
    bool previousFailed = started_ > 0 && failed_[started_ - 1];
    if (started_ > 0 && !previousFailed && now < lastStart_ + delay_) return std::nullopt;
    lastStart_ = now;
    return started_++;
}

std::optional<RaceSchedule::Clock::time_point> RaceSchedule::nextAt() const {
    if (started_ >= attempts_) return std::nullopt;
    if (started_ == 0 || failed_[started_ - 1]) return Clock::time_point::min();
    return lastStart_ + delay_;
}

void RaceSchedule::failed(std::size_t attempt) {
    if (attempt >= attempts_ || attempt >= started_ || failed_[attempt]) return;
    failed_[attempt] = true;
    ++failedCount_;
}

bool RaceSchedule::lost() const { return failedCount_ == attempts_; }

}  // namespace vrel::net
