#include "win/chime_win.h"

#include "core/chime.h"
#include "win/win32.h"

namespace vrel::win {

void chime() {
    // winmm is bound here, at the first chime, never as a static import.
    call(pPlaySoundW, reinterpret_cast<const wchar_t*>(chimeWAV().data()), nullptr, sndMemory | sndAsync);
}

}  // namespace vrel::win
