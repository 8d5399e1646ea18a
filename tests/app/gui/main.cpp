// The window tests run without a display, in one QApplication on the offscreen
// platform, with a private runtime folder.
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/TempDir.h"

int main(int argc, char** argv) {
    setenv("TZ", "Europe/Berlin", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    vttest::TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
