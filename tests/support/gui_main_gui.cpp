// main() of the GUI test executables: one QApplication for the whole run, offscreen.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_env.h"

int main(int argc, char** argv) {
    quillan::test::set_test_environment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
