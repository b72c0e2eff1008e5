// Log files moved aside at start-up beyond their limit, with real files in a temporary folder.
#include "support/temp_dir.h"
#include "utils/log_rotation.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct RotationCase {
    const char* name;
    int current_size;   // -1: no file
    QStringList older;  // contents of app.log.1, .2, ... before
    bool rotated;
    QStringList after;  // contents of app.log, app.log.1, .2, .3 after ("-" for absent)
};

QString contents(const QString& path) { return QFileInfo::exists(path) ? zmtest::read_text(path) : QString("-"); }

}  // namespace

TEST(LogRotation, MovesFilesBeyondTheLimitAsideAndKeepsThree) {
    const int limit = 10;
    const QString big(limit + 1, 'n');
    const QString at_limit(limit, 'n');
    const RotationCase cases[] = {
        {"no file", -1, {}, false, {"-", "-", "-", "-"}},
        {"at the limit stays", limit, {"one"}, false, {at_limit, "one", "-", "-"}},
        {"first rotation", limit + 1, {}, true, {"-", big, "-", "-"}},
        {"older ones move up", limit + 1, {"one", "two"}, true, {"-", big, "one", "two"}},
        {"the oldest is dropped", limit + 1, {"one", "two", "three"}, true, {"-", big, "one", "two"}},
        {"a gap is kept", limit + 1, {"one", "-", "three"}, true, {"-", big, "one", "-"}},
    };
    for (const RotationCase& c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath("app.log");
        if (c.current_size >= 0) zmtest::write_file(path, QByteArray(c.current_size, 'n'));
        for (int i = 0; i < c.older.size(); ++i)
            if (c.older[i] != "-") zmtest::write_file(QString("%1.%2").arg(path).arg(i + 1), c.older[i].toUtf8());
        QString error;
        EXPECT_TRUE(zm::rotate_log_file(path, limit, 3, &error)) << c.name << ": " << error.toStdString();
        const QStringList after{contents(path), contents(path + ".1"), contents(path + ".2"), contents(path + ".3")};
        EXPECT_EQ(after, c.after) << c.name;
        EXPECT_FALSE(QFileInfo::exists(path + ".4")) << c.name;
    }
}

TEST(LogRotation, DefaultLimitIsTenMegabytes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("stdout.log");
    zmtest::write_file(path, QByteArray(10 * 1024 * 1024, 'x'));
    EXPECT_TRUE(zm::rotate_log_file(path));
    EXPECT_TRUE(QFileInfo::exists(path)) << "exactly 10 MB is not beyond the limit";
    zmtest::write_file(path, QByteArray(10 * 1024 * 1024 + 1, 'x'));
    EXPECT_TRUE(zm::rotate_log_file(path));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(QFileInfo(path + ".1").size(), 10 * 1024 * 1024 + 1);
}

TEST(LogRotation, AFileThatCannotBeMovedIsReported) {
    QTemporaryDir dir;
    const QString path = dir.filePath("stderr.log");
    zmtest::write_file(path, QByteArray(20, 'x'));
    QDir().mkpath(path + ".3/occupied");  // a non-empty folder where the oldest file goes
    zmtest::write_file(path + ".3/occupied/x", "x");
    QString error;
    EXPECT_FALSE(zm::rotate_log_file(path, 10, 3, &error));
    EXPECT_TRUE(error.contains(path + ".3")) << error.toStdString();
}
