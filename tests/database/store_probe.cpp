// Opens the store on a given file and saves one interval, printing what happened. The
// housekeeping tests run it as an unprivileged user to meet read-only files and folders.
//   store_probe <db path> [platform]
//   store_probe <db path> leave-wal   ends without closing, as a crash would: the interval stays
//                                     in the -wal file
#include "database/db_manager.h"
#include "support/probe_root.h"
#include "utils/console.h"
#include "utils/platform.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    zmtest::use_own_app_root_unless_given();
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    const bool leave_wal = argc > 2 && QString(argv[2]) == "leave-wal";
    if (argc > 2 && !leave_wal) zm::set_platform_name_for_tests(argv[2]);
    try {
        zm::DatabaseManager store(QString::fromLocal8Bit(argv[1]));
        const QVariant id = store.save_interval({{"task_id", 1},
                                                 {"user_id", 2},
                                                 {"start_at", "2026-03-02T10:00:00+00:00"},
                                                 {"end_at", "2026-03-02T10:01:00+00:00"},
                                                 {"duration", 60}});
        zm::print_line("PROBE saved: " + (id.isValid() ? id.toString() : QString("None")));
        if (leave_wal) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return 0;
    } catch (const std::exception& e) {
        zm::print_line(QString("PROBE failed: %1").arg(e.what()));
        return 3;
    }
}
