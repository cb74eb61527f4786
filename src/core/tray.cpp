#include "core/tray.h"

#include <string>
#include <utility>

namespace vrel {

TrayMenu::TrayMenu(TrayFacility& tray, SignalQueue& repair, Icons icons)
    : tray_(tray), repair_(repair), icons_(std::move(icons)) {}

void TrayMenu::ready(const StartSupervisor& startSupervisor) {
    tray_.setIcon(icons_.off);
    tray_.setTooltip(trayTooltip);
    status_ = tray_.addItem(statusStarting, {});
    tray_.disable(status_);
    repairItem_ = tray_.addItem(repairTitle, repairTooltip);
    quit_ = tray_.addItem(quitTitle, {});
    // Choices are handled where the tray's messages are: no task of their own waits for them. Set
    // once the items are known, since the handler runs on the tray's thread.
    tray_.onChoice([this](MenuItem choice) { chosen(choice); });
    if (startSupervisor) {
        startSupervisor([this](std::string_view title, bool on) { setStatus(title, on); });
    }
}

void TrayMenu::setStatus(std::string_view title, bool on) {
    tray_.setTitle(status_, title);
    std::string tip(trayTooltip);
    tip += ": ";
    tip += title;
    tray_.setTooltip(tip);
    tray_.setIcon(on ? icons_.on : icons_.off);
}

void TrayMenu::chosen(MenuItem choice) {
    if (choice == repairItem_) {
        // Never blocks: while a signal waits to be taken, further clicks add nothing.
        repair_.tryPut(Signal{});
    } else if (choice == quit_) {
        tray_.quit();
    }
}

}  // namespace vrel
