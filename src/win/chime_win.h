// Plays the chime straight from its in-memory WAV image.
#pragma once

namespace vrel::win {

// Starts the chime and returns at once; a chime still playing starts again from the beginning.
void chime();

}  // namespace vrel::win
