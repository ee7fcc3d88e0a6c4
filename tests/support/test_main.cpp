// main() of the non-GUI test executables.
#include <gtest/gtest.h>

#include "support/temp_env.h"

int main(int argc, char** argv) {
    quillan::test::set_test_environment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
