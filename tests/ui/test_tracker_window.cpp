#include "support/modal.h"
#include "support/test_server.h"
#include "sync/api_client.h"
#include "ui/change_password_dialog.h"
#include "ui/task_list_model.h"
#include "ui/task_row.h"
#include "ui/tracker_window.h"
#include "ui/tracker_window_access.h"
#include "ui/tracker_window_avatar.h"
#include "utils/console.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace zm;

namespace {

QVariantMap task(int id, const QString& name, const QString& project, double today = 0) {
    return {{"id", id},
            {"name", name},
            {"description", ""},
            {"project_id", id * 10},
            {"project_name", project},
            {"priority", "Normal"},
            {"status", "Open"},
            {"total_spent_time", today},
            {"today_total_time", today},
            {"is_active", true}};
}

QVariantList many_tasks(int count) {
    QVariantList list;
    for (int i = 1; i <= count; ++i)
        list << task(
            i, QString("Task %1 %2").arg(i).arg(i % 7 == 0 ? "with a name long enough to wrap onto a second line" : ""),
            QString("Project %1").arg(QChar('A' + i % 5)), i * 37.5);
    return list;
}

const QVariantMap ADA{{"full_name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"avatar", "null"}};

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// What a row of the list shows, as the row delegate paints it.
QString row_text(TrackerWindow& w, int row, TaskListModel::Role role) {
    return zmtest::task_model(w)->index(row).data(role).toString();
}

QStringList visible_names(TrackerWindow& w) {
    QStringList names;
    for (int i = 0; i < zmtest::task_model(w)->rowCount(); ++i) names << row_text(w, i, TaskListModel::NameRole);
    return names;
}

void click_row(TrackerWindow& w, int row) { emit zmtest::task_list(w)->clicked(zmtest::task_model(w)->index(row)); }

// The colour the list shows in the middle of a row's left margin.
QColor row_background(TrackerWindow& w, int row) {
    const QRect rect = zmtest::task_list(w)->visualRect(zmtest::task_model(w)->index(row));
    return zmtest::task_list(w)->viewport()->grab().toImage().pixelColor(rect.left() + 4, rect.center().y());
}

}  // namespace

TEST(TrackerWindow, ClockText) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"},
                 {59, "00:00:59"},
                 {3600, "01:00:00"},
                 {86399, "23:59:59"},
                 {360000, "100:00:00"},
                 {59.9, "00:00:59"},
                 {90, "00:01:30"},
                 {3599.999, "00:59:59"},
                 {1234567, "342:56:07"},
                 {-1, "00:00:00"},
                 // beyond any task's time (a hundred years) and no numbers at all
                 {3153600000.0, "876000:00:00"},
                 {3153600001.0, "876000:00:00"},
                 {1e300, "876000:00:00"},
                 {-1e300, "00:00:00"},
                 {qInf(), "00:00:00"},
                 {-qInf(), "00:00:00"},
                 {qQNaN(), "00:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(TrackerWindow::format_time(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(TrackerWindow, InitialsAndDisplayName) {
    const struct {
        QVariantMap profile;
        const char* name;
        const char* initials;
    } cases[] = {
        {{{"full_name", "ada lovelace"}}, "ada lovelace", "AL"},
        {{{"full_name", "  maria   de la  cruz  "}}, "  maria   de la  cruz  ", "MD"},
        {{{"full_name", ""}, {"name", "john"}}, "john", "J"},
        {{}, "User", "U"},
        {{{"name", ""}}, "", ""},
        {{{"full_name", "Émile\tzola"}}, "Émile\tzola", "ÉZ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_name_of(c.profile).toStdString(), c.name);
        EXPECT_EQ(initials_of(display_name_of(c.profile)).toStdString(), c.initials) << c.name;
    }
}

TEST(TrackerWindow, LayoutAndStartingState) {
    TrackerWindow w(ADA);
    EXPECT_EQ(w.windowTitle(), "ZeltMoriva Tracker v3.3");
    EXPECT_EQ(w.size(), QSize(400, 600));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    for (const char* name : {"navbar", "searchBar"}) EXPECT_NE(w.findChild<QFrame*>(name), nullptr) << name;
    EXPECT_EQ(zmtest::refresh_button(w)->objectName(), "refreshBtn");
    EXPECT_EQ(zmtest::avatar_button(w)->objectName(), "avatar");
    EXPECT_EQ(zmtest::avatar_button(w)->text(), "AL");
    EXPECT_EQ(zmtest::bottom_panel(w)->objectName(), "bottomPanelSelected");
    EXPECT_EQ(zmtest::action_button(w)->objectName(), "startBtn");
    EXPECT_TRUE(zmtest::bottom_panel(w)->isHidden());
    EXPECT_EQ(zmtest::search_input(w)->placeholderText(), "🔍 Search...");
    EXPECT_EQ(w.connection_status(), "unknown");
    EXPECT_EQ(zmtest::status_indicator(w)->toolTip(), "Error - Connection failed");
    EXPECT_FALSE(zmtest::timer(w)->isActive());
    EXPECT_EQ(w.current_time(), 0);
    EXPECT_TRUE(w.tasks().isEmpty());
    EXPECT_FALSE(w.isVisible());
    // Today's date in English, two-digit day (read twice in case midnight passes in between).
    const QLocale english(QLocale::English);
    EXPECT_TRUE(zmtest::date_label(w)->text() == english.toString(QDate::currentDate(), "dddd, MMMM dd, yyyy") ||
                zmtest::date_label(w)->text() ==
                    english.toString(QDate::currentDate().addDays(-1), "dddd, MMMM dd, yyyy"));

    QSignalSpy refresh(&w, &TrackerWindow::refresh_tasks);
    QTest::mouseClick(zmtest::refresh_button(w), Qt::LeftButton);
    EXPECT_EQ(refresh.count(), 1);
}

TEST(TrackerWindow, RowLooks) {
    TrackerWindow w(ADA);
    w.set_tasks({task(1, "Write report", "Alpha", 3725), task(2, "Review", "Beta", 59.9)});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_EQ(zmtest::task_model(w)->rowCount(), 2);
    EXPECT_EQ(row_text(w, 0, TaskListModel::TimeRole), "▶ 01:02:05");
    EXPECT_EQ(row_text(w, 1, TaskListModel::TimeRole), "▶ 00:00:59");
    EXPECT_EQ(row_text(w, 0, TaskListModel::ProjectRole), "Alpha");
    const QColor plain = row_background(w, 1);

    w.on_tracking_started(w.tasks()[1].toMap());
    EXPECT_EQ(row_text(w, 1, TaskListModel::TimeRole), "🔴 00:00:00");
    EXPECT_EQ(row_text(w, 0, TaskListModel::TimeRole), "▶ 01:02:05");
    EXPECT_EQ(row_background(w, 1), QColor("#e7f7ef"));  // the tracked row
    EXPECT_EQ(row_background(w, 0), plain);
    EXPECT_NE(plain, QColor("#e7f7ef"));
}

TEST(TrackerWindow, ServiceTextsArePlain) {
    QVariantMap profile{{"full_name", "<b>Tom</b> & Jerry"}, {"email", "<i>t@example.com</i>"}};
    TrackerWindow w(profile);
    w.set_tasks({task(1, "<b>bold</b> &amp; <img src=x>", "<a href='x'>link</a>")});
    for (const char* name : {"taskName", "taskProject", "taskTime", "emptyText"})
        for (QLabel* label : zmtest::task_list(w)->viewport()->findChildren<QLabel*>(name))
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    EXPECT_EQ(row_text(w, 0, TaskListModel::NameRole), "<b>bold</b> &amp; <img src=x>");
    click_row(w, 0);
    EXPECT_EQ(zmtest::task_name_label(w)->textFormat(), Qt::PlainText);
    EXPECT_EQ(zmtest::task_project_label(w)->textFormat(), Qt::PlainText);
    EXPECT_EQ(zmtest::avatar_button(w)->text(), "<&&");  // "&" shows as itself, not as a shortcut mark
    std::unique_ptr<QMenu> menu(w.create_user_menu());
    EXPECT_EQ(menu->actions()[0]->text(), "<b>Tom</b> && Jerry");
    EXPECT_EQ(menu->actions()[1]->text(), "<i>t@example.com</i>");
}

// A task the service gave no project says so, in its row, in the panel and to the search.
TEST(TrackerWindow, ATaskWithoutAProjectSaysSo) {
    TrackerWindow w(ADA);
    QVariantMap loose = task(1, "Team meeting", "Project None");  // as the client names it
    loose["project_id"] = QVariant::fromValue(nullptr);
    QVariantMap unnamed = task(2, "Standup", "");
    unnamed.remove("project_id");
    w.set_tasks({loose, unnamed, task(3, "Design", "Project Alpha")});
    EXPECT_EQ(row_text(w, 0, TaskListModel::ProjectRole), "No project");
    EXPECT_EQ(row_text(w, 1, TaskListModel::ProjectRole), "No project");
    EXPECT_EQ(row_text(w, 2, TaskListModel::ProjectRole), "Project Alpha");
    click_row(w, 0);
    EXPECT_EQ(zmtest::task_project_label(w)->text(), "No project");
    zmtest::search_input(w)->setText("none");
    EXPECT_TRUE(visible_names(w).isEmpty());
    zmtest::search_input(w)->setText("no proj");
    EXPECT_EQ(visible_names(w), (QStringList{"Team meeting", "Standup"}));
}

// Direction controls in a service text end with it: what follows the text on its line keeps
// its order, and the line reads left to right like every other row, whatever the text holds.
TEST(TrackerWindow, DirectionControlsInServiceTextsStayInsideThem) {
    const QString RLO(QChar(0x202E)), RLE(QChar(0x202B)), PDF(QChar(0x202C)), RLI(QChar(0x2067)), PDI(QChar(0x2069));
    const QString hebrew = QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD");
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"open override", "Fix " + RLO + "login"},
        {"open embedding", RLE + "Fix login"},
        {"open isolate", "Fix " + RLI + "login"},
        {"closer without an opener, then an override", "Fix" + PDI + RLO + "login"},
        {"stray closers", "Fix login" + PDF + PDI},
        {"right-to-left name", hebrew + " plan"},
    };
    // Whether "XY" set after the text on the same line still reads X before Y.
    const auto keeps_order_after = [](const QString& shown) {
        const QString line = shown + " XY";
        QTextLayout layout(line, QFont());
        layout.beginLayout();
        QTextLine text_line = layout.createLine();
        text_line.setLineWidth(10000);
        layout.endLayout();
        const int x = line.size() - 2;
        return text_line.cursorToX(x) < text_line.cursorToX(x + 1);
    };
    // The text without its direction controls: nothing of it may be lost or added.
    const auto letters = [](QString text) {
        return text.remove(QRegularExpression("[\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap profile = ADA;
        profile["full_name"] = c.text;
        profile["email"] = c.text;
        TrackerWindow w(profile);
        w.set_tasks({task(1, c.text, c.text)});
        click_row(w, 0);
        std::unique_ptr<QMenu> menu(w.create_user_menu());
        const QList<QPair<QString, QString>> shown = {{"row name", row_text(w, 0, TaskListModel::NameRole)},
                                                      {"row project", row_text(w, 0, TaskListModel::ProjectRole)},
                                                      {"panel name", zmtest::task_name_label(w)->text()},
                                                      {"panel project", zmtest::task_project_label(w)->text()},
                                                      {"menu name", menu->actions()[0]->text()},
                                                      {"menu email", menu->actions()[1]->text()}};
        for (const auto& [where, text] : shown) {
            EXPECT_TRUE(keeps_order_after(text)) << where.toStdString();
            EXPECT_FALSE(text.isRightToLeft()) << where.toStdString();
            EXPECT_EQ(letters(text).toStdString(), letters(c.text).toStdString()) << where.toStdString();
        }
    }
}

TEST(TrackerWindow, SearchMatchesNameAndProjectAndSticksThroughTicks) {
    TrackerWindow w(ADA);
    w.set_tasks({task(1, "Design", "Project Alpha"), task(2, "Backend", "Beta"), task(3, "Alpha tests", "Gamma"),
                 task(4, "Deploy", "Ops")});
    zmtest::search_input(w)->setText("PROJ");
    EXPECT_EQ(visible_names(w), QStringList{"Design"});
    zmtest::search_input(w)->setText("alpha");
    EXPECT_EQ(visible_names(w), (QStringList{"Design", "Alpha tests"}));
    zmtest::search_input(w)->setText(" tests");  // the leading blank is searched for
    EXPECT_EQ(visible_names(w), QStringList{"Alpha tests"});
    zmtest::search_input(w)->setText(" alpha");
    EXPECT_EQ(visible_names(w), QStringList{"Design"});

    w.on_tracking_started(w.tasks()[1].toMap());
    for (TrackerWindow::TickMode mode : {TrackerWindow::TickMode::Cheap, TrackerWindow::TickMode::FullRebuild}) {
        w.set_tick_mode(mode);
        for (int i = 0; i < 5; ++i) w.tick();
        EXPECT_EQ(visible_names(w), QStringList{"Design"});
    }
    w.set_tasks(w.tasks());
    EXPECT_EQ(visible_names(w), QStringList{"Design"});
    zmtest::search_input(w)->clear();
    EXPECT_EQ(visible_names(w).size(), 4);
}

TEST(TrackerWindow, RebuildKeepsScrollPosition) {
    TrackerWindow w(ADA);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.set_tasks(many_tasks(50));
    settle();
    QScrollBar* bar = zmtest::task_list(w)->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 300);
    bar->setValue(300);
    w.on_tracking_started(w.tasks()[20].toMap());
    w.set_tick_mode(TrackerWindow::TickMode::FullRebuild);
    for (int i = 0; i < 3; ++i) {
        w.tick();
        settle();
    }
    EXPECT_EQ(bar->value(), 300);
    w.set_tasks(many_tasks(50));
    EXPECT_EQ(bar->value(), 300);
}

TEST(TrackerWindow, EmptyStateNamesTheQueryOfTheLastRebuild) {
    TrackerWindow w(ADA);
    w.set_tasks({});
    const auto empty_text = [&] { return row_text(w, 0, TaskListModel::EmptyRole); };
    ASSERT_EQ(zmtest::task_model(w)->rowCount(), 1);
    EXPECT_EQ(empty_text(), "There are no tasks at all");
    EXPECT_FALSE(zmtest::task_model(w)->flags(zmtest::task_model(w)->index(0)) & Qt::ItemIsSelectable);

    zmtest::search_input(w)->setText("  abc ");
    w.update_task_list();
    EXPECT_EQ(empty_text(), "There are no tasks for query \"abc\"");
    zmtest::search_input(w)->setText("xyz");
    EXPECT_EQ(empty_text(), "There are no tasks for query \"abc\"");
    EXPECT_EQ(zmtest::task_model(w)->rowCount(), 1);

    // While tracking the list is redrawn every second: the next tick names the new query.
    w.on_tracking_started(task(9, "Gone", "Nowhere"));
    w.tick();
    EXPECT_EQ(empty_text(), "There are no tasks for query \"xyz\"");
    zmtest::search_input(w)->setText("q");
    w.tick();
    EXPECT_EQ(empty_text(), "There are no tasks for query \"q\"");
}

TEST(TrackerWindow, SelectionActionButtonAndIgnoredClicks) {
    TrackerWindow w(ADA);
    QSignalSpy start(&w, &TrackerWindow::start_tracking);
    QSignalSpy stop(&w, &TrackerWindow::stop_tracking);
    w.set_tasks({task(1, "One", "P", 10), task(2, "Two", "P", 125)});

    zmtest::action_button(w)->click();  // nothing chosen: nothing happens
    EXPECT_EQ(start.count() + stop.count(), 0);

    click_row(w, 1);
    ASSERT_TRUE(w.selected_task());
    EXPECT_EQ(w.selected_task()->value("id"), 2);
    EXPECT_FALSE(zmtest::bottom_panel(w)->isHidden());
    EXPECT_EQ(zmtest::action_button(w)->text(), "▶ 00:02:05");
    EXPECT_EQ(zmtest::task_name_label(w)->text(), "Two");
    zmtest::action_button(w)->click();
    ASSERT_EQ(start.count(), 1);
    EXPECT_EQ(start[0][0].toInt(), 2);
    EXPECT_EQ(start[0][1].toMap().value("name"), "Two");
    EXPECT_FALSE(w.active_task());  // only the controller's answer starts tracking

    w.on_tracking_started(*w.selected_task());
    EXPECT_FALSE(w.selected_task());
    click_row(w, 0);  // ignored while tracking
    EXPECT_FALSE(w.selected_task());
    EXPECT_EQ(w.active_task()->value("id"), 2);
    EXPECT_EQ(zmtest::task_name_label(w)->text(), "Two");
    zmtest::action_button(w)->click();
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(start.count(), 1);

    w.on_tracking_stopped();
    w.set_tasks({});
    click_row(w, 0);  // the empty-state row carries no task
    EXPECT_EQ(w.selected_task()->value("id"), 2);
}

TEST(TrackerWindow, SetTasksRebindsSelectionById) {
    TrackerWindow w(ADA);
    w.set_tasks({task(1, "One", "P", 10), task(2, "Two", "P", 20)});
    click_row(w, 1);
    w.set_tasks({task(2, "Two renamed", "Q", 500), task(2, "Duplicate", "Q", 1), task(3, "Three", "P")});
    EXPECT_EQ(w.selected_task()->value("name"), "Two renamed");
    EXPECT_EQ(zmtest::task_name_label(w)->text(), "Two renamed");
    EXPECT_EQ(zmtest::action_button(w)->text(), "▶ 00:08:20");
    EXPECT_TRUE(zmtest::task_list(w)->selectionModel()->isSelected(
        zmtest::task_model(w)->index(0)));  // the chosen row keeps its highlight
    w.set_tasks({task(3, "Three", "P")});
    EXPECT_EQ(w.selected_task()->value("name"), "Two renamed");  // no such id: the old record stays
    w.set_tasks({});
    EXPECT_EQ(w.selected_task()->value("name"), "Two renamed");
}

TEST(TrackerWindow, NinetyTicksThenStop) {
    TrackerWindow w(ADA);
    QStringList printed;
    const int listener = add_console_listener([&](const QString& line) { printed << line; });
    w.set_tasks({task(1, "One", "P", 10), task(2, "Two", "P", 3725)});
    click_row(w, 1);
    w.on_tracking_started(*w.selected_task());
    EXPECT_TRUE(zmtest::timer(w)->isActive());
    EXPECT_EQ(zmtest::timer(w)->interval(), 1000);
    EXPECT_EQ(zmtest::bottom_panel(w)->objectName(), "bottomPanel");
    EXPECT_EQ(zmtest::action_button(w)->objectName(), "stopBtn");
    EXPECT_EQ(zmtest::action_button(w)->text(), "⏹ 00:00:00");
    const SessionClockRef clock = w.session_clock();
    for (int i = 0; i < 90; ++i) w.tick();
    EXPECT_EQ(zmtest::action_button(w)->text(), "⏹ 00:01:30");
    EXPECT_EQ(w.current_time(), 90);
    EXPECT_EQ(clock->current_time.load(), 90);
    EXPECT_EQ(row_text(w, 1, TaskListModel::TimeRole), "🔴 00:01:30");

    w.on_tracking_stopped();
    EXPECT_EQ(w.current_time(), 0);
    EXPECT_FALSE(zmtest::timer(w)->isActive());
    EXPECT_FALSE(w.active_task());
    EXPECT_EQ(w.selected_task()->value("id"), 2);
    EXPECT_EQ(zmtest::action_button(w)->text(), "▶ 01:02:05");
    EXPECT_EQ(zmtest::action_button(w)->objectName(), "startBtn");
    EXPECT_EQ(zmtest::bottom_panel(w)->objectName(), "bottomPanelSelected");
    EXPECT_FALSE(zmtest::bottom_panel(w)->isHidden());
    EXPECT_EQ(row_text(w, 1, TaskListModel::TimeRole), "▶ 01:02:05");
    w.tick();  // nothing tracked: a tick does nothing
    EXPECT_EQ(w.current_time(), 0);
    remove_console_listener(listener);
    EXPECT_TRUE(printed.contains("TrackerWindow: UI timer started"));
    EXPECT_TRUE(printed.contains("TrackerWindow: UI timer stopped"));

    // Stopping with nothing tracked hides the panel.
    TrackerWindow idle(ADA);
    idle.on_tracking_stopped();
    EXPECT_TRUE(zmtest::bottom_panel(idle)->isHidden());
    EXPECT_FALSE(idle.selected_task());
}

TEST(TrackerWindow, StopSelectsTheTrackedRecordWhenItLeftTheList) {
    TrackerWindow w(ADA);
    w.set_tasks({task(1, "One", "P"), task(2, "Two", "P")});
    w.on_tracking_started(task(2, "Two", "P", 77));
    w.set_tasks({task(1, "One", "P")});
    w.tick();
    w.on_tracking_stopped();
    EXPECT_EQ(w.selected_task()->value("id"), 2);
    EXPECT_EQ(zmtest::action_button(w)->text(), "▶ 00:01:17");
}

TEST(TrackerWindow, TimerDrivesTheClock) {
    TrackerWindow w(ADA);
    w.on_tracking_started(task(1, "One", "P"));
    zmtest::timer(w)->setInterval(10);  // the real period is a second; the wiring is the same
    QTRY_VERIFY_WITH_TIMEOUT(w.current_time() >= 3, 5000);
    w.on_tracking_stopped();
}

TEST(TrackerWindow, SessionClockOutlivesTheWindowAndIsReadFromAnotherThread) {
    auto w = std::make_unique<TrackerWindow>(ADA);
    SessionClockRef clock = w->session_clock();
    w->on_tracking_started(task(1, "One", "P"));
    std::atomic<bool> done{false};
    int last_seen = 0;
    std::thread reader([&] {
        while (!done) last_seen = std::max(last_seen, clock->current_time.load());
    });
    for (int i = 0; i < 50; ++i) w->tick();
    w.reset();
    done = true;
    reader.join();
    EXPECT_EQ(clock->current_time.load(), 50);
    EXPECT_LE(last_seen, 50);
}

TEST(TrackerWindow, ConnectionStatesAndTitle) {
    APIClient client;
    TrackerWindow w(ADA, &client);
    const QString title = "ZeltMoriva Tracker v3.3";
    const struct {
        const char* status;
        const char* tooltip;
        const char* fill;
        const char* title_suffix;
    } steps[] = {
        {"offline", "Offline - No connection", "#9E9E9E", " - Offline"},
        {"offline", "Offline - No connection", "#9E9E9E", " - Offline"},
        {"connecting", "Connecting...", "#FF9800", " - Offline"},  // title left as it was
        {"online", "Online - Connected", "#4CAF50", ""},
        {"syncing", "Error - Connection failed", "#F44336", ""},
        {"offline", "Offline - No connection", "#9E9E9E", " - Offline"},
        {"online", "Online - Connected", "#4CAF50", ""},
        // The service answered that it cannot take work now: said in plain words.
        {"unavailable", "Service unavailable — intervals are kept and sent later", "#9E9E9E",
         " - Service unavailable — intervals are kept and sent later"},
        {"offline", "Offline - No connection", "#9E9E9E", " - Offline"},
        {"unavailable", "Service unavailable — intervals are kept and sent later", "#9E9E9E",
         " - Service unavailable — intervals are kept and sent later"},
        {"online", "Online - Connected", "#4CAF50", ""},
    };
    for (const auto& s : steps) {
        emit client.connection_status_changed(s.status);
        EXPECT_EQ(w.connection_status(), s.status);
        EXPECT_EQ(zmtest::status_indicator(w)->toolTip(), s.tooltip) << s.status;
        EXPECT_TRUE(zmtest::status_indicator(w)->styleSheet().contains(s.fill)) << s.status;
        EXPECT_EQ(w.windowTitle(), title + s.title_suffix) << s.status;
    }
    // The sync engine's signals change nothing visible.
    w.on_sync_status_changed("syncing");
    w.on_sync_completed(false, "failed");
    EXPECT_EQ(w.connection_status(), "online");
    EXPECT_EQ(w.windowTitle(), title);
}

TEST(TrackerWindow, UserMenuEntriesAndRetry) {
    APIClient client;
    TrackerWindow w(ADA, &client);
    const auto texts = [&] {
        std::unique_ptr<QMenu> menu(w.create_user_menu());
        QStringList out;
        for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("---") : a->text());
        return out;
    };
    EXPECT_EQ(texts(), (QStringList{"Ada Lovelace", "ada@example.com", "🔴 Error", "---", "📊 Sync Status",
                                    "🔒 Change Password", "---", "🚪 Logout"}));
    emit client.connection_status_changed("online");
    EXPECT_EQ(texts()[2], "🟢 Online");
    emit client.connection_status_changed("connecting");
    EXPECT_EQ(texts()[2], "🟡 Connecting...");
    emit client.connection_status_changed("offline");
    EXPECT_EQ(texts(), (QStringList{"Ada Lovelace", "ada@example.com", "🔴 Offline", "🔄 Retry Connection", "---",
                                    "📊 Sync Status", "🔒 Change Password", "---", "🚪 Logout"}));

    std::unique_ptr<QMenu> menu(w.create_user_menu());
    const QList<QAction*> a = menu->actions();
    const struct {
        int index;
        bool enabled;
        int points;
        bool bold;
    } looks[] = {{0, false, 12, true}, {1, false, 10, false}, {2, false, 10, false}, {5, false, 10, false}};
    for (const auto& l : looks) {
        EXPECT_EQ(a[l.index]->isEnabled(), l.enabled) << l.index;
        EXPECT_EQ(a[l.index]->font().family(), "system") << l.index;
        EXPECT_EQ(a[l.index]->font().pointSize(), l.points) << l.index;
        EXPECT_EQ(a[l.index]->font().bold(), l.bold) << l.index;
    }
    for (int i : {3, 6, 8}) EXPECT_TRUE(a[i]->isEnabled()) << i;

    // Retry: the client announces "connecting" to all its listeners; no request, title kept.
    QSignalSpy announced(&client, &APIClient::connection_status_changed);
    w.retry_connection();
    ASSERT_EQ(announced.count(), 1);
    EXPECT_EQ(announced[0][0].toString(), "connecting");
    EXPECT_EQ(w.connection_status(), "connecting");
    EXPECT_EQ(zmtest::status_indicator(w)->toolTip(), "Connecting...");
    EXPECT_EQ(w.windowTitle(), "ZeltMoriva Tracker v3.3 - Offline");

    // Without a client the status stays unknown and no retry is offered.
    TrackerWindow alone(ADA);
    std::unique_ptr<QMenu> plain(alone.create_user_menu());
    EXPECT_EQ(plain->actions().size(), 8);
}

TEST(TrackerWindow, MenuOpensBelowTheAvatarAndLogsOut) {
    TrackerWindow w(ADA);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QSignalSpy logout(&w, &TrackerWindow::logout_requested);
    QPoint menu_at;
    QTimer::singleShot(50, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return ADD_FAILURE() << "no menu";
        menu_at = menu->pos();
        for (QAction* action : menu->actions())
            if (action->text() == "🚪 Logout")
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        if (menu->isVisible()) menu->close();
    });
    QTest::mouseClick(zmtest::avatar_button(w), Qt::LeftButton);
    QTRY_COMPARE(logout.count(), 1);
    EXPECT_EQ(menu_at, zmtest::avatar_button(w)->mapToGlobal(QPoint(0, zmtest::avatar_button(w)->height())));
}

TEST(TrackerWindow, PasswordQuestionNoOpensNothing) {
    QStringList seen;
    zmtest::ModalAnswerer answer([&](QWidget* modal) {
        seen << modal->windowTitle() + "|" + zmtest::dialog_text(modal);
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) {
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
        }
        zmtest::click_button(modal, "&No");
    });
    QVariantMap profile = ADA;
    profile["change_password"] = true;
    TrackerWindow w(profile);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(seen, QStringList{"Password Change Required|Your administrator has requested that you change your "
                                "password. Would you like to change it now?"});
}

TEST(TrackerWindow, PasswordQuestionYesOpensTheDialogAndConfirmsTheChange) {
    QStringList seen;
    auto answer = std::make_unique<zmtest::ModalAnswerer>([&](QWidget* modal) {
        seen << modal->windowTitle();
        if (auto* dialog = qobject_cast<ChangePasswordDialog*>(modal)) {
            EXPECT_TRUE(dialog->isModal());
            emit dialog->password_changed();
            dialog->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (box->windowTitle() == "Success") {
                EXPECT_EQ(box->text(),
                          "Password changed successfully! You may need to log in again with your new password.");
            }
            zmtest::click_button(modal, box->windowTitle() == "Success" ? "OK" : "&Yes");
        }
    });
    QVariantMap profile = ADA;
    profile["change_password"] = true;
    TrackerWindow w(profile);
    EXPECT_EQ(seen, (QStringList{"Password Change Required", "Change Password", "Success"}));
    answer.reset();

    // From the menu, a cancelled dialog shows nothing after it.
    seen.clear();
    zmtest::ModalAnswerer cancel([&](QWidget* modal) {
        seen << modal->windowTitle();
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    });
    w.open_change_password();
    EXPECT_EQ(seen, QStringList{"Change Password"});
}

// The controller may release the window (deleteLater) from a queued call that runs while one of
// the window's nested loops is open: the window must not touch itself afterwards.
TEST(TrackerWindow, ReleasedWhileADialogOrTheMenuRuns) {
    for (const char* what : {"dialog", "menu"}) {
        QPointer<TrackerWindow> w;
        int released = 0;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* open = QApplication::activeModalWidget();
            if (!open) open = QApplication::activePopupWidget();
            if (open && w && !released++) w->deleteLater();
        });
        poll.start();
        w = new TrackerWindow(ADA);
        w->show();
        if (QString(what) == "dialog") w->open_change_password();
        else w->show_user_menu();
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 5000);
        EXPECT_EQ(released, 1) << what;
    }
}

// ---- avatar ------------------------------------------------------------------------------

namespace {

QByteArray png_bytes(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Serves the avatar cases with one worker thread, so requests never overlap inside the HTTP
// library (which is not built for the thread checker).
struct AvatarServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<httplib::Request> seen;
    QTemporaryDir dir;
    QString file_path;

    void on(const std::string& path, httplib::Server::Handler handler) {
        server.Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(req);
            }
            handler(req, res);
        });
    }
    AvatarServer() {
        file_path = dir.filePath("face.png");
        QFile file(file_path);
        file.open(QIODevice::WriteOnly);
        file.write(png_bytes({64, 64}, Qt::red));
        file.close();
        const std::string png = png_bytes({64, 48}, Qt::blue).toStdString();
        on("/face.png", [png](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
        on("/missing.png", [png](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(png, "image/png");  // an image, but not a 200
        });
        on("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "image/png"); });
        on("/huge.png", [png](const httplib::Request&, httplib::Response& res) {
            res.set_content(png + std::string(5 * 1024 * 1024, '\0'), "image/png");
        });
        on("/slow.png", [this, png](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.set_content(png, "image/png");
        });
        on("/to-file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(QUrl::fromLocalFile(file_path).toString().toStdString());
        });
        server.set_tcp_nodelay(true);
        server.set_keep_alive_timeout(1);
        server.new_task_queue = [] { return new httplib::ThreadPool(1); };
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~AvatarServer() {
        release = true;
        server.stop();
        thread.join();
    }
    QString url(const char* path) const { return QString("http://127.0.0.1:%1%2").arg(port).arg(path); }
    size_t count(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& r : seen) n += r.path == path;
        return n;
    }
};

// Builds a window with that avatar address and waits for the download's end.
bool avatar_shown(const QString& address) {
    QVariantMap profile = ADA;
    profile["avatar"] = address;
    TrackerWindow w(profile);
    QSignalSpy finished(&w, &TrackerWindow::avatar_download_finished);
    if (!finished.wait(15000)) return false;
    const bool shown = finished[0][0].toBool();
    EXPECT_EQ(shown, !zmtest::avatar_button(w)->icon().isNull());
    EXPECT_EQ(zmtest::avatar_button(w)->text(), shown ? QString() : QString("AL"));
    return shown;
}

}  // namespace

TEST(TrackerWindowAvatar, PictureReplacesTheInitials) {
    AvatarServer s;
    QVariantMap profile = ADA;
    profile["avatar"] = s.url("/face.png");
    TrackerWindow w(profile);
    EXPECT_EQ(zmtest::avatar_button(w)->text(), "AL");  // until the picture arrives
    QSignalSpy finished(&w, &TrackerWindow::avatar_download_finished);
    ASSERT_TRUE(finished.wait(15000));
    EXPECT_TRUE(finished[0][0].toBool());
    EXPECT_EQ(zmtest::avatar_button(w)->text(), "");
    EXPECT_EQ(zmtest::avatar_button(w)->iconSize(), QSize(32, 32));
    const QImage icon = zmtest::avatar_button(w)->icon().pixmap(32, 32).toImage();
    EXPECT_EQ(icon.pixelColor(16, 16), QColor(Qt::blue));
    EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);  // outside the circle
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_FALSE(s.seen[0].has_header("Authorization"));
}

TEST(TrackerWindowAvatar, EveryFailureShowsTheInitials) {
    AvatarServer s;
    for (const QString& address :
         {s.url("/missing.png"), s.url("/text"), s.url("/huge.png"), s.url("/to-file"),
          QUrl::fromLocalFile(s.file_path).toString(), QString("ftp://127.0.0.1/x.png"), QString("not an address"),
          QString("http://127.0.0.1:%1/x.png").arg(zmtest::refused_port())})
        EXPECT_FALSE(avatar_shown(address)) << address.toStdString();
    EXPECT_EQ(s.count("/face.png"), 0u);

    for (const QVariantMap& profile : {QVariantMap{{"full_name", "Ada Lovelace"}, {"avatar", "null"}},
                                       QVariantMap{{"full_name", "Ada Lovelace"}, {"avatar", ""}},
                                       QVariantMap{{"full_name", "Ada Lovelace"}, {"avatar", QVariant()}},
                                       QVariantMap{{"full_name", "Ada Lovelace"}}}) {
        TrackerWindow w(profile);
        EXPECT_EQ(zmtest::avatar_button(w)->text(), "AL");
        EXPECT_TRUE(zmtest::avatar_button(w)->icon().isNull());
    }
}

TEST(TrackerWindowAvatar, SlowServerNeverBlocksAndTimesOut) {
    AvatarServer s;
    {
        // The window is built at once and can go while the download still waits.
        QVariantMap profile = ADA;
        profile["avatar"] = s.url("/slow.png");
        QElapsedTimer took;
        took.start();
        auto w = std::make_unique<TrackerWindow>(profile);
        EXPECT_LT(took.elapsed(), 2000);
        EXPECT_EQ(zmtest::avatar_button(*w)->text(), "AL");
        QTest::qWait(100);
        w.reset();
    }
    // The bound itself, shortened: no answer within it gives no picture.
    QObject context;
    std::atomic<int> calls{0};
    bool got_picture = true;
    AvatarDownload::Limits limits;
    limits.timeout_ms = 300;
    QElapsedTimer took;
    took.start();
    auto download = AvatarDownload::start(
        s.url("/slow.png"), &context,
        [&](const QImage& image) {
            ++calls;
            got_picture = !image.isNull();
        },
        limits);
    ASSERT_TRUE(download);
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 5000);
    EXPECT_FALSE(got_picture);
    EXPECT_LT(took.elapsed(), 3000);
}

TEST(TrackerWindowAvatar, AbandonedDownloadCallsNothing) {
    AvatarServer s;
    QObject context;
    std::atomic<int> calls{0};
    // The server holds its answer until the end of the test: the download is surely under way.
    auto download = AvatarDownload::start(s.url("/slow.png"), &context, [&](const QImage&) { ++calls; });
    download->abandon();
    QTest::qWait(500);
    EXPECT_EQ(calls.load(), 0);
}

// ---- cheap ticks draw what the full rebuild draws ----------------------------------------

namespace {

struct Pair {
    TrackerWindow cheap{ADA}, full{ADA};
    Pair() {
        full.set_tick_mode(TrackerWindow::TickMode::FullRebuild);
        for (TrackerWindow* w : {&cheap, &full}) {
            w->move(0, 0);
            w->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        }
    }
    // The ticks here are driven by hand only: the real timers are kept stopped.
    template <typename F>
    void both(F f) {
        for (TrackerWindow* w : {&cheap, &full}) {
            f(*w);
            zmtest::timer(*w)->stop();
        }
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) both([](TrackerWindow& w) { w.tick(); });
    }
    void expect_same_picture(const char* when) {
        settle();
        const QImage a = cheap.grab().toImage(), b = full.grab().toImage();
        ASSERT_EQ(a.size(), b.size());
        EXPECT_TRUE(a == b) << when;
        EXPECT_EQ(zmtest::action_button(cheap)->text().toStdString(), zmtest::action_button(full)->text().toStdString())
            << when;
    }
};

}  // namespace

TEST(TrackerWindowTicks, CheapTicksDrawTheSamePictureAsFullRebuilds) {
    Pair p;
    p.both([](TrackerWindow& w) {
        w.set_tasks(many_tasks(50));
        zmtest::search_input(w)->setText("project a");
        w.on_tracking_started(w.tasks()[14].toMap());  // "Task 15", project A
        zmtest::task_list(w)->verticalScrollBar()->setValue(70);
    });
    p.expect_same_picture("at the start");
    const QRect tracked_row =
        zmtest::task_list(p.cheap)->visualRect(zmtest::task_model(p.cheap)->index(2));  // "Task 15" shown third
    ASSERT_TRUE(
        zmtest::task_list(p.cheap)->viewport()->rect().contains(tracked_row));  // in sight: its clock is compared
    ASSERT_GT(zmtest::task_list(p.cheap)->verticalScrollBar()->value(), 0);
    EXPECT_EQ(zmtest::action_button(p.cheap)->text(), "⏹ 00:00:00");

    p.ticks(9);
    p.expect_same_picture("after 9 ticks");
    p.ticks(2);  // 00:00:09 -> 00:00:11: the clock texts change width
    p.expect_same_picture("after 11 ticks");

    // The controller adds an interval to the tracked task's times and asks for a redraw.
    p.both([](TrackerWindow& w) { w.add_task_time(w.tasks()[14].toMap().value("id"), 60); });
    p.ticks(3);
    p.expect_same_picture("after an interval");

    // A record changed behind the window's back: the next tick still draws it.
    p.both([](TrackerWindow& w) {
        QVariantMap t = w.tasks()[19].toMap();
        t["today_total_time"] = 99999;
        TrackerWindowTestAccess::tasks(w)[19] = t;
    });
    p.ticks(1);
    p.expect_same_picture("after a silent change");
    EXPECT_EQ(zmtest::task_model(p.cheap)->index(3).data(TaskListModel::TimeRole).toString(),
              "▶ 27:46:39");  // "Task 20"

    // A new list from the service, the search changed, the list scrolled.
    p.both([](TrackerWindow& w) {
        QVariantList list = many_tasks(40);
        list.removeAt(3);
        w.set_tasks(list);
        zmtest::search_input(w)->setText("Task 1");
        zmtest::task_list(w)->verticalScrollBar()->setValue(120);
    });
    p.ticks(2);
    p.expect_same_picture("after a new list");

    // The tracked task leaves the list; then an empty list with a query.
    p.both([](TrackerWindow& w) { w.set_tasks({}); });
    p.ticks(2);
    p.expect_same_picture("empty list");
    p.both([](TrackerWindow& w) { zmtest::search_input(w)->setText("zzz"); });
    p.ticks(1);
    p.expect_same_picture("empty list, new query");
    EXPECT_EQ(zmtest::task_model(p.cheap)->index(0).data(TaskListModel::EmptyRole).toString(),
              "There are no tasks for query \"zzz\"");

    p.both([](TrackerWindow& w) {
        w.on_tracking_stopped();
        w.set_tasks(many_tasks(10));
        w.on_tracking_started(w.tasks()[0].toMap());
    });
    p.ticks(3);
    p.expect_same_picture("second session");
    EXPECT_EQ(p.cheap.current_time(), 3);
}

namespace {

// The rectangles a widget was asked to repaint.
struct PaintLog : QObject {
    QVector<QRect> rects;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) rects << static_cast<QPaintEvent*>(event)->rect();
        return false;
    }
};

}  // namespace

// A cheap tick repaints the tracked row's clock, not the list: the rest of the row and the other
// rows stay as they were painted. What the window shows then is still what painting it whole
// shows, also when the clock gets wider (offscreen, the screen's picture of a window is what was
// painted into it).
TEST(TrackerWindowTicks, ACheapTickRepaintsTheTrackedClockOnly) {
    TrackerWindow w(ADA);
    w.move(0, 0);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.set_tasks(many_tasks(50));
    w.on_tracking_started(w.tasks()[2].toMap());  // "Task 3"
    zmtest::timer(w)->stop();
    zmtest::task_list(w)->verticalScrollBar()->setValue(0);
    settle();
    const QRect tracked_row = zmtest::task_list(w)->visualRect(zmtest::task_model(w)->index(2));
    ASSERT_TRUE(zmtest::task_list(w)->viewport()->rect().contains(tracked_row));  // in sight
    const auto shown = [&] {
        return QGuiApplication::primaryScreen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    const auto whole = [&] { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // A clock not painted yet where it is now (the list was scrolled onto it) takes the list's way.
    w.tick();
    settle();
    PaintLog list_paints;
    zmtest::task_list(w)->viewport()->installEventFilter(&list_paints);
    // Across 00:00:09 -> 00:00:10, 00:59:59 -> 01:00:00 and 99:59:59 -> 100:00:00.
    for (int start : {1, 7, 3597, 359997}) {
        TrackerWindowTestAccess::set_current_time(w, start);
        for (int i = 0; i < 4; ++i) {
            const std::string clock = zmtest::action_button(w)->text().toStdString();
            list_paints.rects.clear();
            w.tick();
            for (int pass = 0; pass < 3; ++pass) settle();       // a change of layout takes passes of its own
            const QVector<QRect> repainted = list_paints.rects;  // before the grab paints it all
            const QImage screen = shown(), picture = whole();
            ASSERT_EQ(screen.size(), picture.size());
            EXPECT_TRUE(screen == picture) << clock;
            if (start == 359997 && i == 2) continue;  // 100 hours: the clock moved, its row is repainted
            ASSERT_FALSE(repainted.isEmpty()) << clock;
            for (const QRect& rect : repainted) {
                EXPECT_TRUE(tracked_row.contains(rect)) << clock;
                EXPECT_LT(rect.width(), tracked_row.width() / 2) << clock;
            }
        }
    }
}

// ---- the delegate paints what row widgets in a list widget paint ------------------------

namespace {

// The same rows as item widgets of a QListWidget in the list's place: how the list looked when
// every row was a widget of its own.
QImage rows_as_widgets(TrackerWindow& w) {
    auto* reference = new QListWidget;
    reference->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reference->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    w.layout()->replaceWidget(zmtest::task_list(w), reference);
    zmtest::task_list(w)->hide();
    const int room = w.width() - reference->verticalScrollBar()->sizeHint().width();
    for (int row = 0; row < zmtest::task_model(w)->rowCount(); ++row) {
        const QModelIndex index = zmtest::task_model(w)->index(row);
        auto* item = new QListWidgetItem(reference);
        auto* widget = new TaskRowWidget(index.data(TaskListModel::TrackedRole).toBool());
        widget->set(index.data(TaskListModel::NameRole).toString(), index.data(TaskListModel::ProjectRole).toString(),
                    index.data(TaskListModel::TimeRole).toString());
        item->setSizeHint(QSize(room, widget->heightForWidth(room)));
        reference->setItemWidget(item, widget);
        item->setSelected(zmtest::task_list(w)->selectionModel()->isSelected(index));
    }
    settle();
    const QImage picture = reference->viewport()->grab().toImage();
    w.layout()->replaceWidget(reference, zmtest::task_list(w));
    zmtest::task_list(w)->show();
    delete reference;
    settle();
    return picture;
}

}  // namespace

TEST(TrackerWindowRows, PaintedRowsLookAsRowWidgetsDid) {
    const QString RLO(QChar(0x202E));
    TrackerWindow w(ADA);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.set_tasks({task(1, "Write report", "Alpha", 3725),
                 task(2, "Review the quarterly figures with the finance team before the board meeting", "Beta", 59.9),
                 task(3, "Deploy 🚀 to production", "Ops 📦"),
                 task(4, "Fix " + RLO + "login", "\u05E9\u05DC\u05D5\u05DD"),
                 task(5, "https://example.com/an/address/without/any/place/to/break/it/at/all", "Web"),
                 task(6, "Two\nlines", "Project with a name long enough to push the clock aside on its row", 360000),
                 task(7, "Short", "Gamma", 1e9)});
    click_row(w, 1);
    settle();
    // The list as the window shows it on the screen: the viewport is not at the window's corner,
    // which the rows' painting must allow for.
    const auto list_picture = [&] {
        const QWidget* viewport = zmtest::task_list(w)->viewport();
        const QPoint at = viewport->mapTo(&w, QPoint(0, 0));
        return QGuiApplication::primaryScreen()
            ->grabWindow(w.winId(), at.x(), at.y(), viewport->width(), viewport->height())
            .toImage();
    };
    // Colour by colour: the screen's picture and a widget's grab come in different formats (and
    // a conversion would run on Qt's thread pool).
    const auto same_pixels = [](const QImage& a, const QImage& b) {
        if (a.size() != b.size()) return false;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) return false;
        return true;
    };
    QImage painted = list_picture();
    EXPECT_TRUE(same_pixels(painted, rows_as_widgets(w))) << "a row chosen";

    w.on_tracking_started(w.tasks()[3].toMap());
    for (int i = 0; i < 12; ++i) w.tick();
    settle();
    painted = list_picture();
    EXPECT_TRUE(same_pixels(painted, rows_as_widgets(w))) << "a task tracked";
}
