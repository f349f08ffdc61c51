// The main of the tray's Qt tests: one QApplication for the whole run, on
// the offscreen platform unless the test names another.
#include <gtest/gtest.h>

#include <QApplication>

#ifdef VELNOR_TRAY_PRIVATE_NETWORK
#include "private_network.hpp"
#endif

int main(int argc, char** argv) {
#ifdef VELNOR_TRAY_PRIVATE_NETWORK
    // Before any thread: the namespace is per process.
    velnor::tray::testing::enter_private_network();
#endif
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
