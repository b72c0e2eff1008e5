// The tracker window with long task lists, on an Xvfb display of its own (xcb, real fonts,
// painting included). For each list length given on the command line (default 1000 5000 50000):
//   show    set_tasks with the list and the event-loop pass that paints it (the reply is read)
//   laid    until the last row is laid out (batches of rows between events)
//   search  one keystroke in the search field ("7" after "task 1") and its paint
//   tick    one second of the tracked row's clock, without its paint (median of 20)
//   paint   the paint that follows a tick (median of 20)
//   clear   the search emptied again and its paint
//   rss     the process's resident memory growth for the list (MB)
//   longest the longest single step above: how long the GUI thread could not answer (a signal)
// Then a refresh from the substitute service holding that many tasks, signed in, two ways in one
// run: "inline" does what the refresh did on the GUI thread (fetch, read, store, show) as one step;
// "app" is the controller's refresh. For each: the GUI thread's longest step (the longest gap of a
// 1 ms heartbeat timer), and the time until the list was shown.
// Run it with `./dev bench task_list`, or build/release/bench/bench_task_list 1000 5000.
#include "app/zeltmoriva_app.h"
#include "database/db_manager.h"
#include "dev_server.h"
#include "sync/api_client.h"
#include "ui/background_call.h"
#include "ui/tracker_window.h"
#include "utils/secure_storage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

QVariantList tasks(int count) {
    static const char* projects[] = {"Website Redesign", "Mobile App", "Internal Tools", "Marketing", "Data Platform"};
    QVariantList list;
    list.reserve(count);
    for (int i = 1; i <= count; ++i)
        list << QVariantMap{{"id", i},
                            {"name", QString("Task %1: %2")
                                         .arg(i)
                                         .arg(i % 7 == 0 ? "review the quarterly figures with the finance team"
                                                         : "landing page layout")},
                            {"description", ""},
                            {"project_id", i % 5 + 1},
                            {"project_name", projects[i % 5]},
                            {"priority", "Normal"},
                            {"status", "Open"},
                            {"today_total_time", (i * 97) % 30000},
                            {"total_spent_time", i * 97},
                            {"is_active", true}};
    return list;
}

double rss_mb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

template <typename F>
double timed_ms(F f) {
    QElapsedTimer timer;
    timer.start();
    f();
    QCoreApplication::processEvents();  // the paint
    return timer.nsecsElapsed() / 1e6;
}

std::unique_ptr<QProcess> start_xvfb() {
    auto xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb->waitForStarted(5000) || !xvfb->waitForReadyRead(10000)) return nullptr;
    qputenv("DISPLAY", ":" + xvfb->readLine().trimmed());
    return xvfb;
}

class NoCredentialStore : public zm::CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

// The longest time between two beats of a 1 ms timer on the GUI thread: how long it could not
// answer.
// It also notes when `shown` first held at a beat: the list shown (ms since the start).
class Heartbeat {
public:
    explicit Heartbeat(std::function<bool()> shown) : _shown(std::move(shown)) {
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _longest = std::max(_longest, _since.nsecsElapsed() / 1e6);
            _since.restart();
            if (_shown_ms < 0 && _shown()) _shown_ms = _start.nsecsElapsed() / 1e6;
        });
        _since.start();
        _start.start();
        _timer.start();
    }
    double shown_ms() const { return _shown_ms; }
    double longest() {
        _longest = std::max(_longest, _since.nsecsElapsed() / 1e6);
        return _longest;
    }

private:
    std::function<bool()> _shown;
    QTimer _timer;
    QElapsedTimer _since, _start;
    double _longest = 0, _shown_ms = -1;
};

// The substitute service with `count` tasks more for the demo account, in one transaction.
std::unique_ptr<devserver::DevServer> service_with_tasks(const QTemporaryDir& dir, int count) {
    devserver::Settings settings;
    settings.port = 0;
    settings.data_file = dir.filePath("service.db");
    auto service = std::make_unique<devserver::DevServer>(settings);
    service->start();
    const qint64 user = service->store().user_by_email(settings.demo_email).value_or(0);
    SQLite::Database db(settings.data_file.toStdString(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO tasks (user_id, project_id, task_name, priority, status) "
                             "VALUES (?, NULL, ?, 'Normal', 'Open')");
    for (int i = 1; i <= count; ++i) {
        insert.bind(1, static_cast<int64_t>(user));
        insert.bind(2, QString("Task %1: landing page layout").arg(i).toStdString());
        insert.exec();
        insert.reset();
    }
    transaction.commit();
    return service;
}

// The profile of the demo account, signed in through the client.
QVariantMap signed_in(zm::APIClient* client) {
    const devserver::Settings defaults;
    client->set_credential_store(std::make_shared<NoCredentialStore>());
    const QVariantMap result = client->authenticate(defaults.demo_email, defaults.demo_password);
    if (!result.value("success").toBool()) fprintf(stderr, "sign-in failed\n");
    return result.value("user").toMap();
}

void wait_for(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One refresh of `count` tasks both ways; prints a row for each.
void refresh_both_ways(int count) {
    QTemporaryDir dir;
    auto service = service_with_tasks(dir, count);
    qputenv("ZELTMORIVA_API_URL", service->base_url().toUtf8());
    {
        // What the refresh did on the GUI thread: fetch and read, store, show, as one step.
        zm::APIClient client;
        signed_in(&client);
        zm::DatabaseManager store(dir.filePath("inline.db"));
        zm::TrackerWindow w(QVariantMap{{"full_name", "Dana Demo"}, {"avatar", "null"}});
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) fprintf(stderr, "window not exposed\n");
        Heartbeat beat([&] { return !w.tasks().isEmpty(); });
        QTimer::singleShot(0, [&] {
            const QVariantList tasks = client.get_tasks_with_time().value("tasks").toList();
            store.sync_tasks_from_api(tasks);
            w.set_tasks(tasks);
        });
        wait_for([&] { return beat.shown_ms() >= 0; }, 120000);
        const double to_list = beat.shown_ms();
        fprintf(stderr, "%8d %-8s %12.1f %14.1f\n", static_cast<int>(w.tasks().size()), "inline", beat.longest(),
                to_list);
        store.close();
    }
    {
        zm::ControllerParts parts;
        parts.db_path = dir.filePath("app.db");
        zm::ZeltMorivaApp app(*qApp, nullptr, std::move(parts));
        const QVariantMap user = signed_in(app.api_client);
        Heartbeat beat([&] { return app.tracker_window && !app.tracker_window->tasks().isEmpty(); });
        QTimer::singleShot(0, [&] { app.on_login_successful(user); });
        wait_for([&] { return beat.shown_ms() >= 0; }, 120000);
        const double to_list = beat.shown_ms();
        wait_for([&] { return zm::BackgroundCall::running() == 0; }, 120000);  // the list stored too
        QCoreApplication::processEvents();
        fprintf(stderr, "%8d %-8s %12.1f %14.1f\n",
                app.tracker_window ? static_cast<int>(app.tracker_window->tasks().size()) : 0, "app", beat.longest(),
                to_list);
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    service->stop();
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(name, home.path().toUtf8());
    auto xvfb = start_xvfb();
    if (!xvfb) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1000, 5000, 50000};

    fprintf(stderr, "%8s %10s %10s %10s %10s %10s %10s %9s %10s\n", "tasks", "show ms", "laid ms", "search ms",
            "tick ms", "paint ms", "clear ms", "rss MB", "longest ms");
    for (const int count : counts) {
        const QVariantList list = tasks(count);
        zm::TrackerWindow w(QVariantMap{{"full_name", "Dana Demo"}, {"email", "demo@example.com"}, {"avatar", "null"}});
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) fprintf(stderr, "window not exposed\n");
        QTest::qWait(100);
        const double rss0 = rss_mb();
        QElapsedTimer laying;
        laying.start();
        const double show = timed_ms([&] { w.set_tasks(list); });
        // Batches of rows are laid out between events until the last row has its place.
        auto* task_list = w.findChild<QListView*>("taskList");
        auto* search_input = w.findChild<QLineEdit*>("searchInput");
        const QModelIndex last = task_list->model()->index(task_list->model()->rowCount() - 1, 0);
        while (!task_list->visualRect(last).isValid() && laying.elapsed() < 120000) QCoreApplication::processEvents();
        const double laid_out = laying.nsecsElapsed() / 1e6;
        w.on_tracking_started(w.tasks()[2].toMap());
        w.findChild<QTimer*>("sessionTimer")->stop();  // ticks by hand only
        QCoreApplication::processEvents();
        search_input->setText("task 1");
        QCoreApplication::processEvents();
        const double search = timed_ms([&] { search_input->setText("task 17"); });
        const double clear = timed_ms([&] { search_input->clear(); });
        std::vector<double> ticks, paints;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer step;
            step.start();
            w.tick();
            ticks.push_back(step.nsecsElapsed() / 1e6);
            step.restart();
            QCoreApplication::processEvents();  // the paint
            paints.push_back(step.nsecsElapsed() / 1e6);
        }
        std::sort(ticks.begin(), ticks.end());
        std::sort(paints.begin(), paints.end());
        const double rss = rss_mb() - rss0;
        const double longest = std::max({show, search, clear, ticks.back() + paints.back()});
        fprintf(stderr, "%8d %10.1f %10.1f %10.1f %10.3f %10.3f %10.1f %9.1f %10.1f\n", count, show, laid_out, search,
                ticks[ticks.size() / 2], paints[paints.size() / 2], clear, rss, longest);
        fflush(stderr);
    }
    fprintf(stderr, "\nrefresh from the service, signed in (both ways in one run)\n%8s %-8s %12s %14s\n", "tasks",
            "way", "longest ms", "list shown ms");
    for (const int count : counts) refresh_both_ways(count);
    xvfb->terminate();
    xvfb->waitForFinished(3000);
    return 0;
}
