#include "core/tray.h"

#include <string>
#include <utility>

namespace vrel {

TrayMenu::TrayMenu(TrayFacility& tray, SignalQueue& repair, Icons icons)
    : tray_(tray), repair_(repair), icons_(std::move(icons)) {
    tray_.setIcon(icons_.off);
    tray_.setTooltip(trayTooltip);
}

void TrayMenu::ready() {
    if (overlay_) {
        // First in the menu, and left out of it while no banner is shown.
        const MenuItem gotIt = tray_.addItem(gotItTitle, {});
        std::lock_guard g(m_);
        gotIt_ = gotIt;
        tray_.setShown(gotIt_, banner_.has_value());
    }
    status_ = tray_.addItem(statusStarting, {});
    tray_.disable(status_);
    repairItem_ = tray_.addItem(repairTitle, repairTooltip);
    quit_ = tray_.addItem(quitTitle, {});
    // Choices are handled where the tray's messages are: no task of their own waits for them. Set
    // once the items are known, since the handler runs on the tray's thread.
    tray_.onChoice([this](MenuItem choice) { chosen(choice); });
}

void TrayMenu::setStatus(std::string_view title, bool on) {
    tray_.setTitle(status_, title);
    std::string tip(trayTooltip);
    tip += ": ";
    tip += title;
    tray_.setTooltip(tip);
    tray_.setIcon(on ? icons_.on : icons_.off);
}

void TrayMenu::followBanner(Overlay& overlay) {
    overlay_ = &overlay;
    overlay.onBanner([this](const std::optional<std::string>& timerID) { bannerChanged(timerID); });
}

void TrayMenu::bannerChanged(const std::optional<std::string>& timerID) {
    std::lock_guard g(m_);
    banner_ = timerID;
    if (gotIt_.id >= 0) tray_.setShown(gotIt_, banner_.has_value());
}

void TrayMenu::chosen(MenuItem choice) {
    std::optional<std::string> banner;
    bool gotIt;
    {
        std::lock_guard g(m_);
        gotIt = gotIt_.id >= 0 && choice == gotIt_;
        banner = banner_;
    }
    if (gotIt) {
        // The banner the menu was opened for; if another timer replaced it since, nothing happens.
        if (banner && overlay_) overlay_->askDismiss(*banner);
    } else if (choice == repairItem_) {
        // Never blocks: while a signal waits to be taken, further clicks add nothing.
        repair_.tryPut(Signal{});
    } else if (choice == quit_) {
        tray_.quit();
    }
}

}  // namespace vrel
