// The pairing window's geometry as a pure function of the scale, the prompt text's measured height
// and the screen.
#include <gtest/gtest.h>

#include <ostream>

#include "win/prompt_win.h"

namespace vrel::win {

std::ostream& operator<<(std::ostream& o, const Box& b) {
    return o << '(' << b.x << ", " << b.y << ") " << b.w << " x " << b.h;
}
std::ostream& operator<<(std::ostream& o, const PromptLayout& l) {
    return o << "window " << l.window << ", prompt " << l.prompt << ", edit " << l.edit << ", button " << l.button;
}

namespace {

TEST(PromptLayout, GrowsOnlyByWhatTheTextNeedsBeyondTheBox) {
    struct Case {
        double s;
        int textHeight, sw, sh;
        PromptLayout want;
    };
    const Case cases[] = {
        // Text that fits (nothing measured, or exactly the box): the fixed geometry at each scale.
        {1.0, 0, 1920, 1080, {{770, 435, 380, 210}, {20, 12, 330, 48}, {90, 66, 180, 40}, {130, 118, 100, 34}}},
        {1.0, 48, 1920, 1080, {{770, 435, 380, 210}, {20, 12, 330, 48}, {90, 66, 180, 40}, {130, 118, 100, 34}}},
        {1.25, 60, 1920, 1080, {{722, 409, 475, 262}, {25, 15, 412, 60}, {112, 82, 225, 50}, {162, 147, 125, 42}}},
        {1.5, 30, 1920, 1080, {{675, 382, 570, 315}, {30, 18, 495, 72}, {135, 99, 270, 60}, {195, 177, 150, 51}}},
        // Taller text: prompt and window grow by the difference, field and button move down by it,
        // and the window stays centred.
        {1.0, 49, 1920, 1080, {{770, 434, 380, 211}, {20, 12, 330, 49}, {90, 67, 180, 40}, {130, 119, 100, 34}}},
        {1.0, 80, 1920, 1080, {{770, 419, 380, 242}, {20, 12, 330, 80}, {90, 98, 180, 40}, {130, 150, 100, 34}}},
        {1.25, 100, 1920, 1080, {{722, 389, 475, 302}, {25, 15, 412, 100}, {112, 122, 225, 50}, {162, 187, 125, 42}}},
        {1.5, 150, 1920, 1080, {{675, 343, 570, 393}, {30, 18, 495, 150}, {135, 177, 270, 60}, {195, 255, 150, 51}}},
        // A screen smaller than the window: negative halves, truncated toward zero.
        {1.0, 0, 300, 200, {{-40, -5, 380, 210}, {20, 12, 330, 48}, {90, 66, 180, 40}, {130, 118, 100, 34}}},
        {1.0, 200, 300, 200, {{-40, -81, 380, 362}, {20, 12, 330, 200}, {90, 218, 180, 40}, {130, 270, 100, 34}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(promptLayout(c.s, c.textHeight, c.sw, c.sh), c.want)
            << "scale " << c.s << ", text " << c.textHeight << ", screen " << c.sw << " x " << c.sh;
    }
}

}  // namespace
}  // namespace vrel::win
