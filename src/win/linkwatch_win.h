// The system's signs that the link to the service has died unseen, handed to the link's nudge.
#pragma once

#include "core/nudge.h"
#include "win/tray_win.h"

namespace vrel::win {

// A resume from sleep or hibernation heard by the tray's window, and every unicast address the PC
// gains or loses, go to `nudge`. Call once, before the tray runs; both must outlive the process's use
// of them. Being unable to watch the addresses is logged and leaves resumes working.
void nudgeOnWakeAndNetworkChange(TrayWin& tray, LinkNudge& nudge);

}  // namespace vrel::win
