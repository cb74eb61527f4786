// vrel::systemRandom for Windows: the system-preferred CSPRNG of bcrypt.dll.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "base/random.h"
#include "base/sysdll_win.h"

namespace vrel {

namespace {

VREL_ENTRY(bcrypt, BCryptGenRandom, optional);

}  // namespace

void systemRandom(std::span<std::uint8_t> out) {
    // WebSocket keys and masks must never fall back to predictable bytes: without the system's
    // generator the process cannot work safely at all.
    if (pBCryptGenRandom.bind()) std::abort();
    while (!out.empty()) {
        auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(pBCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::abort();
        }
        out = out.subspan(n);
    }
}

}  // namespace vrel
