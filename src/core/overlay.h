// The overlay controller: turns accepted timer messages into what the overlay window shows, when
// it chimes, and the "ack" and "dismiss" replies queued for the session to send.
// Everything but post() runs on the overlay thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/countdown.h"
#include "core/queue.h"
#include "core/spoken.h"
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
    // The 250 ms tick runs only while a countdown exists, so an idle agent never wakes for it.
    virtual void startTicking() = 0;
    virtual void stopTicking() = 0;
    // The window's own text, for assistive technology: called only when the sentence changes.
    virtual void describe(std::string_view /*sentence*/) {}
    // Speaks `sentence` through the window as a live region, at the moments that chime.
    virtual void announce(std::string_view /*sentence*/, Liveness /*how*/) {}
};

class Overlay {
public:
    using Clock = std::function<TimePoint()>;  // the countdown's clock
    using WallClock = std::function<WallTime()>;
    using Chime = std::function<void()>;

    // `view` may be attached later (the window exists only once the overlay thread runs).
    explicit Overlay(Clock clock, Chime chime = {}, OverlayView* view = nullptr, WallClock wall = wallNow);

    void attach(OverlayView* view) { view_ = view; }
    void setChime(Chime chime) { chime_ = std::move(chime); }
    // Whether the system shows animations; asked at every accent(). Set before the overlay thread
    // runs. Without it animations are on.
    void setAnimations(std::function<bool()> on) { animations_ = std::move(on); }

    // Told on the overlay thread whenever the done banner comes up (with its timer's id) or goes
    // (nullopt). Any thread may set it; it is called outside the controller's locks.
    using BannerListener = std::function<void(const std::optional<std::string>& timerID)>;
    void onBanner(BannerListener listener);
    // Any thread: the user acknowledged the banner of `timerID` somewhere other than its button.
    // On the overlay thread this does what the button does, if that banner is still shown.
    void askDismiss(std::string timerID);

    // Any thread: queue on `in` (waiting while 16 wait) and wake the overlay thread. Never waits
    // for ever: a stop of `st` or the passing of `until` ends the wait and drops the message
    // (false), and with no window every message is dropped at once.
    bool post(Msg m, const std::stop_token& st = {},
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // Any thread: as post, but never waits: false, and nothing queued, while 16 wait.
    bool tryPost(const Msg& m);

    // The window could not be made: nothing would ever take from `in`. Logs one line; from then on
    // post drops what it is given. Any thread.
    void windowMissing(std::string_view why);

    // Overlay thread only. Each of these ends with at most one chime and one draw (or hide): a
    // burst of messages costs one re-layout and one raise, and the "ack"s are queued before the
    // chime starts.
    void handle(const Msg& m);
    void handlePending();  // takes every message waiting on `in`, in order (the WM_APP handler)
    void tick();
    void dismiss();
    void hide();
    bool accent() const;
    std::string countText() const;
    bool send(Msg m);  // never blocks; false (dropped) when 16 already wait on `out`

    phase currentPhase() const { return phase_; }
    bool ticking() const { return ticking_; }
    const std::optional<countdown>& current() const { return cd_; }
    std::int64_t rem() const { return rem_; }

    BoundedQueue<Msg> in{16};
    BoundedQueue<Msg> out{16};

private:
    // The state changes of one message or tick; what they ask of the window and the speaker waits
    // for show().
    void apply(const Msg& m);
    void advance();
    void drop();
    void show();
    void speak(bool chimed);
    void tellBanner();

    Clock clock_;
    WallClock wall_;
    Chime chime_;
    OverlayView* view_;
    std::optional<countdown> cd_;
    phase phase_ = phaseHidden;
    std::int64_t rem_ = 0;
    std::atomic<bool> noWindow_{false};

    // Owed to the window and the speaker by the state changes not yet shown.
    bool chimeDue_ = false;
    bool drawDue_ = false;
    bool layoutDue_ = false;  // a new countdown is always laid out anew
    bool hideDue_ = false;
    phase laidOut_ = phaseHidden;  // the phase the window was last laid out for; hidden: not shown
    bool ticking_ = false;

    std::function<bool()> animations_;
    std::string said_{idleSentence};  // the window's text as last described
    bool lastTenSaid_ = false;        // the start of the last ten seconds was announced
    std::optional<std::string> bannerTold_;
    std::mutex askMu_;  // guards the two below
    BannerListener bannerListener_;
    std::optional<std::string> dismissAsked_;
};

}  // namespace vrel
