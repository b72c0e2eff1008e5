// Clock labels and buttons look and measure exactly as plain labels and buttons showing the same
// texts in the same places of the tracker window's style.
#include "ui/clock_glyphs.h"
#include "ui/styles.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

using namespace zm;

namespace {

// Two frames of the given object name, each holding one widget: the clock kind and the plain one.
template <typename Clock, typename Plain>
struct Twins {
    QWidget window;
    Clock* clock;
    Plain* plain;
    explicit Twins(const QString& frame_name) {
        window.setStyleSheet(get_tracker_stylesheet());
        auto* layout = new QHBoxLayout(&window);
        QWidget* holders[2];
        for (QWidget*& holder : holders) {
            auto* frame = new QFrame(&window);
            frame->setObjectName(frame_name);
            new QHBoxLayout(frame);
            layout->addWidget(frame);
            holder = frame;
        }
        clock = new Clock(holders[0]);
        plain = new Plain(holders[1]);
        holders[0]->layout()->addWidget(clock);
        holders[1]->layout()->addWidget(plain);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void expect_same(const QString& text, const char* what) {
        for (QWidget* w : {static_cast<QWidget*>(clock), static_cast<QWidget*>(plain)}) w->setProperty("text", text);
        QCoreApplication::processEvents();
        EXPECT_EQ(clock->sizeHint(), plain->sizeHint()) << what << " " << text.toStdString();
        EXPECT_EQ(clock->minimumSizeHint(), plain->minimumSizeHint()) << what << " " << text.toStdString();
        // In the plain widget's size (it may be laid out otherwise while the hints differ).
        const QSize minimum = clock->minimumSize(), maximum = clock->maximumSize();
        clock->setFixedSize(plain->size());
        const QImage a = clock->grab().toImage(), b = plain->grab().toImage();
        EXPECT_TRUE(a == b) << what << " " << text.toStdString();
        clock->setMinimumSize(minimum);
        clock->setMaximumSize(maximum);
    }
};

// Clocks across a change of width (one more hour digit), and texts that are not clocks at all.
const char* const TEXTS[] = {"00:00:00", "00:00:09", "00:00:11", "00:59:59", "01:00:00", "99:59:59", "100:00:00"};

}  // namespace

TEST(ClockGlyphs, TrackedRowClockLooksAsAPlainLabel) {
    Twins<ClockLabel, QLabel> twins("taskRow");
    const QString style = qss("font-size: 12px; color: $DANGER; font-weight: bold; background-color: transparent;");
    twins.clock->setStyleSheet(style);
    twins.plain->setStyleSheet(style);
    twins.plain->setTextFormat(Qt::PlainText);
    for (const char* clock : TEXTS) twins.expect_same(QString("🔴 ") + clock, "tracked row");
    for (const QString& other : {QString("▶ 00:01:30"), QString("🔴 soon"), QString("🔴🔴 00:00:01"), QString("")})
        twins.expect_same(other, "other text");
    // Placed otherwise in a wider label: centred (on whole and half pixels), and at the right edge.
    for (int width : {200, 201}) {
        twins.clock->setMinimumWidth(width);
        twins.plain->setMinimumWidth(width);
        for (Qt::Alignment align : {Qt::Alignment(Qt::AlignCenter), Qt::AlignRight | Qt::AlignBottom}) {
            twins.clock->setAlignment(align);
            twins.plain->setAlignment(align);
            twins.expect_same("🔴 00:00:11", "aligned");
        }
    }
}

TEST(ClockGlyphs, StopButtonLooksAsAPlainButton) {
    Twins<ClockButton, QPushButton> twins("bottomPanel");
    for (QPushButton* button : {static_cast<QPushButton*>(twins.clock), twins.plain}) {
        button->setObjectName("stopBtn");
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
    for (const char* clock : TEXTS) twins.expect_same(QString("⏹ ") + clock, "stop button");
    // Under the pointer.
    for (QPushButton* button : {static_cast<QPushButton*>(twins.clock), twins.plain})
        button->setAttribute(Qt::WA_UnderMouse);
    twins.expect_same("⏹ 00:00:12", "hovered");
    twins.expect_same("▶ 00:10:00", "start text");
}
