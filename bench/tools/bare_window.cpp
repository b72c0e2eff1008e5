// The yardstick for the app's footprint and start-up: a bare Qt window of the tracker window's
// size (400x600) with 50 task rows in a scroll area and a clock label that ticks every second.
// It links nothing of the app, only Qt Widgets.
//   zm_bare_window
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Bare Qt window");
    window.setFixedSize(400, 600);
    auto* layout = new QVBoxLayout(&window);
    auto* clock = new QLabel("00:00:00");
    QFont big = clock->font();
    big.setPointSize(20);
    clock->setFont(big);
    layout->addWidget(clock);
    auto* rows = new QWidget;
    auto* row_layout = new QVBoxLayout(rows);
    for (int i = 1; i <= 50; ++i) {
        auto* row = new QLabel(QString("Task %1: landing page layout\nWebsite Redesign  ·  %2:%3")
                                   .arg(i)
                                   .arg(i % 3)
                                   .arg(i % 60, 2, 10, QChar('0')));
        row->setFrameShape(QFrame::StyledPanel);
        row_layout->addWidget(row);
    }
    auto* scroll = new QScrollArea;
    scroll->setWidget(rows);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll);
    QTimer tick;
    const QDateTime started = QDateTime::currentDateTime();
    QObject::connect(&tick, &QTimer::timeout, clock, [&] {
        const qint64 s = started.secsTo(QDateTime::currentDateTime());
        clock->setText(QString("%1:%2:%3")
                           .arg(s / 3600, 2, 10, QChar('0'))
                           .arg(s / 60 % 60, 2, 10, QChar('0'))
                           .arg(s % 60, 2, 10, QChar('0')));
    });
    tick.start(1000);
    window.show();
    return app.exec();
}
