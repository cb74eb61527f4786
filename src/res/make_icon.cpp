// Build-time tool, run on the build machine: writes the program's icon file (the orange tray dot
// at every size the executable carries) to the path it is given.
#include <cstdio>

#include "core/icon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUTPUT.ico\n");
        return 2;
    }
    const std::vector<std::uint8_t> ico = vrel::dotIcon(vrel::iconOnColour, vrel::appIconSides);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
