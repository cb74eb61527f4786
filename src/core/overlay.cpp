#include "core/overlay.h"

#include <utility>

#include "core/log.h"

namespace vrel {
namespace {

// Replies carry only their kind and the timer's identifier.
Msg reply(const char* type, const std::string& timerID) {
    Msg m;
    m.Type = type;
    m.TimerID = timerID;
    return m;
}

}  // namespace

Overlay::Overlay(Clock clock, Chime chime, OverlayView* view, WallClock wall)
    : clock_(std::move(clock)), wall_(std::move(wall)), chime_(std::move(chime)), view_(view) {}

bool Overlay::post(Msg m, const std::stop_token& st, std::chrono::steady_clock::time_point until) {
    if (noWindow_) return true;
    const bool queued = until == std::chrono::steady_clock::time_point::max() ? in.put(std::move(m), st)
                                                                              : in.putUntil(std::move(m), st, until);
    if (!queued) return false;
    if (view_) view_->wake();
    return true;
}

bool Overlay::tryPost(const Msg& m) {
    if (noWindow_) return true;
    if (!in.tryPut(m)) return false;
    if (view_) view_->wake();
    return true;
}

void Overlay::windowMissing(std::string_view why) {
    if (noWindow_.exchange(true)) return;
    logLine("overlay: no window (" + std::string(why) + "); timer messages are dropped");
    // Anything queued before is never shown either; a post waiting on a full queue goes in and
    // is dropped with the rest.
    while (in.tryTake()) {
    }
}

void Overlay::handlePending() {
    while (auto m = in.tryTake()) apply(*m);
    std::optional<std::string> asked;
    {
        std::lock_guard g(askMu_);
        asked.swap(dismissAsked_);
    }
    // Only the banner the user saw: a timer that replaced it in the meantime stays.
    if (asked && phase_ == phaseVrel && cd_ && cd_->id == *asked) {
        send(reply("dismiss", cd_->id));
        drop();
    }
    show();
}

void Overlay::onBanner(BannerListener listener) {
    std::lock_guard g(askMu_);
    bannerListener_ = std::move(listener);
}

void Overlay::askDismiss(std::string timerID) {
    {
        std::lock_guard g(askMu_);
        dismissAsked_ = std::move(timerID);
    }
    if (view_) view_->wake();
}

void Overlay::handle(const Msg& m) {
    apply(m);
    show();
}

void Overlay::apply(const Msg& m) {
    const bool current = cd_ && cd_->id == m.TimerID;
    if (m.Type == "timer.start") {
        if (current) {
            cd_->set(m.RemainingS, clock_());
        } else {
            cd_ = newCountdown(m.TimerID, m.Message, m.RemainingS, clock_());
            if (m.RemainingS > 0) chimeDue_ = true;
            lastTenSaid_ = false;
            phase_ = phaseHidden;
            layoutDue_ = true;
        }
        send(reply("ack", m.TimerID));
        advance();
    } else if (m.Type == "timer.update") {
        if (!current) return;
        cd_->set(m.RemainingS, clock_());
        advance();
    } else if (m.Type == "timer.cancel") {
        if (current) drop();
    }
}

void Overlay::tick() {
    advance();
    show();
}

void Overlay::advance() {
    if (!cd_) return;
    const tickResult r = cd_->tick(clock_());
    if (r.chime) chimeDue_ = true;
    rem_ = r.remaining;
    phase_ = r.p;
    drawDue_ = true;
}

void Overlay::dismiss() {
    if (phase_ != phaseVrel || !cd_) return;
    send(reply("dismiss", cd_->id));
    hide();
}

void Overlay::hide() {
    drop();
    show();
}

void Overlay::drop() {
    cd_.reset();
    phase_ = phaseHidden;
    drawDue_ = layoutDue_ = false;
    hideDue_ = true;
}

void Overlay::show() {
    // Every "ack" of this wake-up is on `out` already, so no reply waits for the sound; a second
    // chime in the same wake-up would only restart the first.
    if (chimeDue_ && chime_) chime_();
    const bool chimed = chimeDue_;
    if (cd_ && drawDue_) {
        const bool relayout = layoutDue_ || phase_ != laidOut_;
        laidOut_ = phase_;
        if (view_) {
            view_->draw(relayout);
            if (!ticking_) view_->startTicking();
            ticking_ = true;
        }
    } else if (!cd_ && hideDue_) {
        laidOut_ = phaseHidden;
        if (view_) {
            view_->hideWindow();
            if (ticking_) view_->stopTicking();
            ticking_ = false;
        }
    }
    chimeDue_ = drawDue_ = layoutDue_ = hideDue_ = false;
    speak(chimed);
    tellBanner();
}

// The window's text follows what is shown, changed only when the sentence does (at most once a
// second); a screen reader hears it at the moments a sighted child hears the chime, and at the
// start of the last ten seconds, when the card grows for good.
void Overlay::speak(bool chimed) {
    if (!view_) return;
    const std::string sentence = cd_ ? spokenText(phase_, cd_->message, rem_) : std::string(idleSentence);
    if (sentence != said_) {
        said_ = sentence;
        view_->describe(said_);
    }
    if (!cd_) return;
    bool lastTenBegins = false;
    if (phase_ != phaseVrel) {
        const bool inLastTen = rem_ <= 10;
        lastTenBegins = inLastTen && !lastTenSaid_;
        lastTenSaid_ = inLastTen;
    }
    if (chimed || lastTenBegins) {
        view_->announce(said_, phase_ == phaseVrel ? Liveness::assertive : Liveness::polite);
    }
}

void Overlay::tellBanner() {
    std::optional<std::string> banner;
    if (cd_ && phase_ == phaseVrel) banner = cd_->id;
    if (banner == bannerTold_) return;
    bannerTold_ = banner;
    BannerListener listener;
    {
        std::lock_guard g(askMu_);
        listener = bannerListener_;
    }
    if (listener) listener(banner);
}

bool Overlay::accent() const {
    switch (phase_) {
        case phaseVrel: return true;
        case phaseBig: {
            // With animations off the big card keeps the accent colour and does not flash.
            if (animations_ && !animations_()) return true;
            // 400 ms slots aligned to the wall clock, accent in the even ones.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
            return (ms / 400) % 2 == 0;
        }
        default: return false;
    }
}

std::string Overlay::countText() const {
    if (phase_ == phaseVrel) return "VREL!";
    const std::int64_t secs = rem_ % 60;
    std::string text = std::to_string(rem_ / 60) + ':';
    if (secs >= 0 && secs < 10) text += '0';
    return text + std::to_string(secs);
}

bool Overlay::send(Msg m) { return out.tryPut(std::move(m)); }

}  // namespace vrel
