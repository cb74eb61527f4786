// The Windows test programs' main: gtest's, with the failure report.
#include <gtest/gtest.h>

#include "failure_report.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vrel::win::test::reportFailures();
    return RUN_ALL_TESTS();
}
