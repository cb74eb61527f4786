// Asks for a pairing code as the agent does and prints the answer: "code=<code> ok=<0|1>".
// The first argument, if any, is the hint shown above the prompt (a "\n" in it is a line feed).
#include <windows.h>

#include <cstdio>
#include <string>

#include "win/prompt_win.h"
#include "win/win32.h"

int main(int argc, char** argv) {
    vrel::win::call(vrel::win::pSetProcessDpiAwarenessContext, reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4));
    std::string hint = argc > 1 ? argv[1] : "";
    for (std::size_t at; (at = hint.find("\\n")) != std::string::npos;) hint.replace(at, 2, "\n");
    const vrel::CodeAnswer a = vrel::win::askCode(hint);
    std::printf("code=%s ok=%d\n", a.value_or("").c_str(), a ? 1 : 0);
    return 0;
}
