// The idle warning: its text, its place on the screen, and that it stays a window of its own.
#include "support/modal.h"
#include "ui/dialog_access.h"
#include "ui/idle_warning_dialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

using namespace zm;

namespace {

QString label_text(const QDialog& dialog, const char* name) {
    const auto* label = dialog.findChild<QLabel*>(name);
    return label ? label->text() : QString("<no label %1>").arg(name);
}

}  // namespace

TEST(IdleWarningDialog, MinutesRoundDownWithPlural) {
    const struct {
        int seconds;
        const char* text;
    } cases[] = {
        {59, "You have been idle for 0 minutes while tracking."},
        {60, "You have been idle for 1 minute while tracking."},
        {150, "You have been idle for 2 minutes while tracking."},
        {300, "You have been idle for 5 minutes while tracking."},
    };
    for (const auto& c : cases) {
        IdleWarningDialog dialog(c.seconds, {{"id", 7}});
        EXPECT_EQ(label_text(dialog, "idle_warning_message"), c.text) << c.seconds;
    }
}

TEST(IdleWarningDialog, BuiltAsATopLevelNoticeWithoutButtons) {
    QWidget tracker;
    tracker.setGeometry(100, 50, 400, 600);
    IdleWarningDialog dialog(120, {{"id", 7}, {"name", "Write report"}}, 180, &tracker);
    EXPECT_EQ(dialog.windowTitle(), "Idle Detection Warning");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumSize(), QSize(350, 180));
    EXPECT_EQ(dialog.maximumSize(), QSize(350, 180));
    EXPECT_EQ(label_text(dialog, "idle_warning_sign"), QString::fromUtf8("\u26A0\uFE0F"));
    EXPECT_EQ(label_text(dialog, "idle_warning_title"), "Idle Detection");
    EXPECT_TRUE(dialog.findChildren<QAbstractButton*>().isEmpty());
    EXPECT_EQ(IdleWarningDialogTestAccess::task_data(dialog).value("name").toString(), "Write report");
    EXPECT_EQ(IdleWarningDialogTestAccess::force_stop_timeout(dialog), 180);
    EXPECT_EQ(IdleWarningDialogTestAccess::force_stop_timeout(IdleWarningDialog(60, {})), 300);

    // What the controller does before the modal run: the dialog must stay a window of its own
    // (a parented dialog without Qt::Dialog among its flags becomes a child widget).
    dialog.bring_to_front();
    dialog.show();
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(dialog.isWindow());
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.pos(), QPoint(125, 260));  // placement survives the flag change
}

TEST(IdleWarningDialog, CentredOnTheParentWindow) {
    const struct {
        QRect parent;
        QPoint expected;
    } cases[] = {
        {{100, 50, 400, 600}, {125, 260}},  // the tracker window: 25 in, 210 down
        {{0, 0, 401, 181}, {25, 0}},        // halves round down
        {{10, 10, 300, 100}, {-15, -30}},   // a smaller parent: still centred, rounded down
    };
    for (const auto& c : cases) {
        QWidget parent;
        parent.setGeometry(c.parent);
        IdleWarningDialog dialog(60, {}, 300, &parent);
        EXPECT_EQ(dialog.pos(), c.expected) << c.parent.width() << "x" << c.parent.height();
    }
}

TEST(IdleWarningDialog, CentredOnThePrimaryScreenWithoutParent) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    IdleWarningDialog dialog(60, {});
    EXPECT_EQ(dialog.pos(), QPoint((screen.width() - 350) / 2, (screen.height() - 180) / 2));
}

TEST(IdleWarningDialog, EscapeAndTheCloseButtonEndTheModalRun) {
    for (const bool escape : {true, false}) {
        QWidget tracker;
        tracker.setGeometry(100, 50, 400, 600);
        IdleWarningDialog dialog(300, {}, 300, &tracker);
        dialog.bring_to_front();
        zmtest::ModalAnswerer answer([escape](QWidget* modal) {
            if (escape) zmtest::press_escape(modal);
            else modal->close();  // what the title bar's close button asks for
        });
        QTimer guard;  // a dialog that refused to close would fail here, not hang
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &dialog, [&dialog] { dialog.done(2); });
        guard.start(5000);
        dialog.exec();
        EXPECT_TRUE(guard.isActive()) << (escape ? "Escape" : "close");
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(answer.seen(), 1);
    }
}
