// What the overlay says to assistive technology: one plain sentence for what the card or the banner
// shows, and how urgently a screen reader should speak it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/countdown.h"

namespace vrel {

// How a live region asks to be read: polite waits for the reader to finish what it is saying,
// assertive interrupts it.
enum class Liveness { polite, assertive };

// The overlay window's text while nothing is shown.
inline constexpr std::string_view idleSentence = "vrel";

// "Reading, 2 minutes 5 seconds left" for a card, "Time is up: Reading" for the banner; with an
// empty message the sentence is just the time ("45 seconds left", "Time is up"). `rem` is in
// whole seconds, as the card counts them.
std::string spokenText(phase p, std::string_view message, std::int64_t rem);

}  // namespace vrel
