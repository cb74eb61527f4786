// Connecting to several addresses at once, as RFC 8305 ("Happy Eyeballs") has it: the schedule and
// the address order are decided here; the platform's dial starts and watches the sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>


namespace vrel::net {

// One resolved address: an IPv4 or IPv6 literal and the port.
struct Address {
    std::string ip;
    std::uint16_t port = 0;
    bool v6() const { return ip.find(':') != std::string::npos; }
    friend bool operator==(const Address&, const Address&) = default;
};

// The order to try them in: the families alternate, starting with the family the system prefers
// (its first address); within a family the system's order stays.
std::vector<Address> interleaveFamilies(const std::vector<Address>& preferred);

// When each connection attempt starts.
class RaceSchedule {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds attemptDelay{250};

    explicit RaceSchedule(std::size_t attempts, std::chrono::milliseconds delay = attemptDelay);

    // The attempt to start at `now`, if one is due: the first at once, each later one `delay` after
    // the one before it started, or at once when the one before has already failed.
    std::optional<std::size_t> due(Clock::time_point now);
    // When the next attempt falls due if nothing fails first; nothing once every attempt started.
    std::optional<Clock::time_point> nextAt() const;
    void failed(std::size_t attempt);
    // Every attempt started and failed: the race is lost.
    bool lost() const;

private:
    std::size_t attempts_;
    std::chrono::milliseconds delay_;
    std::size_t started_ = 0;
    std::size_t failedCount_ = 0;
    std::vector<bool> failed_;
    Clock::time_point lastStart_{};
};

}  // namespace vrel::net
