// A store on a real SQLite file in a temporary folder, with what it printed.
#pragma once

#include "database/db_manager.h"
#include "support/console_capture.h"
#include "utils/platform.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace zmtest {

// A clock that stands still until a test moves it.
class FixedClock : public zm::Clock {
public:
    explicit FixedClock(QDateTime local) : _local(std::move(local)) {}
    double wall_seconds() const override { return _local.toMSecsSinceEpoch() / 1000.0; }
    QDateTime now_utc() const override { return _local.toUTC(); }
    QDateTime now_local() const override { return _local; }
    void set(QDateTime local) { _local = std::move(local); }

private:
    QDateTime _local;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path() const { return dir.filePath("zeltmoriva.db"); }
    std::unique_ptr<zm::DatabaseManager> open(zm::StoreEnvironment env = {}) {
        return std::make_unique<zm::DatabaseManager>(path(), std::move(env));
    }

    QTemporaryDir dir;
    ConsoleCapture console;
};

// Makes the platform name answer `name` for as long as the object lives.
struct PlatformScope {
    explicit PlatformScope(const QString& name) { zm::set_platform_name_for_tests(name); }
    ~PlatformScope() { zm::set_platform_name_for_tests(QString()); }
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// A minimal interval record as the tracking engine builds it.
inline QVariantMap interval_record(const QVariant& task_id, int duration = 60,
                                   const QString& start = "2026-03-02T10:00:00+00:00") {
    return {{"task_id", task_id},
            {"user_id", 7},
            {"user_email", "ana@example.com"},
            {"start_at", start},
            {"end_at", "2026-03-02T10:01:00+00:00"},
            {"duration", duration},
            {"system_activity", 12},
            {"keyboard_activity", 0},
            {"mouse_activity", 7},
            {"desktop_token", "0123456789abcdef0123456789abcdef"},
            {"day", "2026-03-02"}};
}

}  // namespace zmtest
