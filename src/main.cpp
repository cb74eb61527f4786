// vrel-agent: start-up sequence. Wired together as the layers land.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return 0;
}
