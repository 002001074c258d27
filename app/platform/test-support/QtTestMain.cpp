#include <gtest/gtest.h>

#ifdef HALVERN_QT_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// Every test of the application runs on the Qt GUI thread of one application object, made before
// the first test and destroyed after the last.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
#ifdef HALVERN_QT_TEST_WIDGETS
    // Views are tested without a display, also when the test runner does not set the platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
    TestApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
