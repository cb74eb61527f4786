#include "core/spoken.h"

#include <gtest/gtest.h>

namespace vrel {
namespace {

TEST(SpokenText, SaysWhatTheCardAndTheBannerShow) {
    struct Case {
        phase p;
        const char* message;
        std::int64_t rem;
        const char* want;
    } cases[] = {
        {phaseSmall, "Reading", 125, "Reading, 2 minutes 5 seconds left"},
        {phaseBig, "Reading", 120, "Reading, 2 minutes left"},
        {phaseSmall, "Reading", 61, "Reading, 1 minute 1 second left"},
        {phaseSmall, "Reading", 60, "Reading, 1 minute left"},
        {phaseBig, "Reading", 10, "Reading, 10 seconds left"},
        {phaseBig, "Reading", 1, "Reading, 1 second left"},
        {phaseSmall, "Reading", 86400, "Reading, 1440 minutes left"},
        {phaseBig, "", 45, "45 seconds left"},
        {phaseSmall, "Tea & cake", 3599, "Tea & cake, 59 minutes 59 seconds left"},
        {phaseVrel, "Reading", 0, "Time is up: Reading"},
        {phaseVrel, "Reading", 30, "Time is up: Reading"},
        {phaseVrel, "", 0, "Time is up"},
        {phaseHidden, "Reading", 30, "vrel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(spokenText(c.p, c.message, c.rem), c.want);
    }
}

}  // namespace
}  // namespace vrel
