// Test entry: a QApplication exists for every test (offscreen unless a display is chosen).
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The process-wide application log of the code under test goes to a folder of its own.
    QTemporaryDir app_root;
    if (qEnvironmentVariableIsEmpty("ZELTMORIVA_APP_ROOT")) qputenv("ZELTMORIVA_APP_ROOT", app_root.path().toUtf8());
    // Nor does anything land in the real home or data folders.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qunsetenv("LOCALAPPDATA");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
