// The overlay controller: turns accepted timer messages into what the overlay window shows, when
// it chimes, and the "ack" and "dismiss" replies queued for the session's writer.
// Everything but post() runs on the overlay thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/countdown.h"
#include "core/queue.h"
#include "protocol/protocol.h"

namespace vrel {

// What the controller asks of the window it drives. The Windows layer implements it with the
// overlay window; tests implement it with a recorder.
class OverlayView {
public:
    virtual ~OverlayView() = default;
    virtual void draw(bool relayout) = 0;  // re-lay out when asked, keep topmost, repaint
    virtual void hideWindow() = 0;
    virtual void wake() = 0;  // wake the overlay thread (PostMessageW of WM_APP); any thread
};

class Overlay {
public:
    using Clock = std::function<TimePoint()>;
    using Chime = std::function<void()>;

    // `view` may be attached later (the window exists only once the overlay thread runs).
    explicit Overlay(Clock clock = systemNow, Chime chime = {}, OverlayView* view = nullptr);

    void attach(OverlayView* view) { view_ = view; }
    void setChime(Chime chime) { chime_ = std::move(chime); }

    // Any thread: queue on `in` (waiting while 16 wait) and wake the overlay thread. Never waits
    // for ever: a stop of `st` ends the wait and drops the message, and with no window every
    // message is dropped at once.
    void post(Msg m, std::stop_token st = {});

    // The window could not be made: nothing would ever take from `in`. Logs one line; from then on
    // post drops what it is given. Any thread.
    void windowMissing(std::string_view why);

    // Overlay thread only.
    void handle(const Msg& m);
    void handlePending();  // takes every message waiting on `in`, in order (the WM_APP handler)
    void tick();
    void dismiss();
    void hide();
    bool accent() const;
    std::string countText() const;
    bool send(Msg m);  // never blocks; false (dropped) when 16 already wait on `out`

    phase currentPhase() const { return phase_; }
    const std::optional<countdown>& current() const { return cd_; }
    std::int64_t rem() const { return rem_; }

    BoundedQueue<Msg> in{16};
    BoundedQueue<Msg> out{16};

private:
    Clock clock_;
    Chime chime_;
    OverlayView* view_;
    std::optional<countdown> cd_;
    phase phase_ = phaseHidden;
    std::int64_t rem_ = 0;
    std::atomic<bool> noWindow_{false};
};

}  // namespace vrel
