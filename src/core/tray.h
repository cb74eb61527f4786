// The tray's own logic: the ready handler that fills the menu, the choice handler that turns choices
// into re-pair signals or a quit, and setStatus. The facility that shows the icon sits behind an
// interface so this runs natively in tests; the Windows one is win/tray_win.h.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/overlay.h"
#include "core/queue.h"

namespace vrel {

// One menu item of the facility, in the order items were added.
struct MenuItem {
    int id = -1;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// A tray icon with a menu. Every operation may be called from any thread while the facility runs.
class TrayFacility {
public:
    virtual ~TrayFacility() = default;
    // `ico` is a complete icon file.
    virtual void setIcon(const std::vector<std::uint8_t>& ico) = 0;
    virtual void setTooltip(std::string_view text) = 0;
    // Adds an item below the ones added before; either text may be empty.
    virtual MenuItem addItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void disable(MenuItem item) = 0;
    // Keeps the item's place and its disabled state.
    virtual void setTitle(MenuItem item, std::string_view title) = 0;
    // A hidden item keeps its place but is left out of the menu until it is shown again. Items are
    // shown when added.
    virtual void setShown(MenuItem item, bool shown) = 0;
    // From now on `handler` is called with every item the user chooses, on the thread that handles
    // the facility's own messages; it must not block.
    virtual void onChoice(std::function<void(MenuItem)> handler) = 0;
    // Removes the icon and ends the facility's run; later calls do nothing.
    virtual void quit() = 0;
};

inline constexpr std::string_view trayTooltip = "vrel";
inline constexpr std::string_view statusStarting = "Starting\u2026";
inline constexpr std::string_view repairTitle = "Re-pair\u2026";
inline constexpr std::string_view repairTooltip = "Pair this PC with a different child";
inline constexpr std::string_view quitTitle = "Quit";
inline constexpr std::string_view gotItTitle = "Got it";

// The agent's menu on a tray facility. Lives as long as the process.
class TrayMenu {
public:
    struct Icons {
        std::vector<std::uint8_t> on, off;
    };
    // Hands the facility what it shows from the start: the grey icon and the tooltip "vrel".
    TrayMenu(TrayFacility& tray, SignalQueue& repair, Icons icons);
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Fills the menu: part of the ready handler, which the facility calls once, on a thread of its
    // own, after the icon exists.
    void ready();

    // Title of the status item, tooltip and icon, all three on every call.
    void setStatus(std::string_view title, bool on);

    // While the overlay shows its done banner, the menu starts with "Got it", which acknowledges
    // the banner as its button does: the keyboard's way to it (Win+B, arrows, Enter). Call before
    // the facility runs the ready handler.
    void followBanner(Overlay& overlay);

private:
    void chosen(MenuItem choice);
    void bannerChanged(const std::optional<std::string>& timerID);

    TrayFacility& tray_;
    SignalQueue& repair_;
    const Icons icons_;
    MenuItem status_, repairItem_, quit_;

    Overlay* overlay_ = nullptr;
    std::mutex m_;  // guards the two below: the overlay thread, the ready handler and the menu meet here
    MenuItem gotIt_;
    std::optional<std::string> banner_;
};

}  // namespace vrel
