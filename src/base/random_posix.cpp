#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/random.h"

namespace vrel {

void systemRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's generator no key or mask can be trusted.
            std::abort();
        }
        done += std::size_t(n);
    }
}

}  // namespace vrel
