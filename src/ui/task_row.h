// How a row of the task list looks, and the delegate that paints it. A row is laid out by real
// widgets (labels in box layouts, styled by the window's style sheet), but only one of each kind
// exists: the delegate fills it with a row's texts and renders it where the row is. So a list of
// any length costs the widgets of one row, and a row looks exactly as a row widget would.
#pragma once

#include <QFontMetrics>
#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>

class QLabel;
class QLayout;

namespace zm {

class TaskListModel;

// A label that shows its text as typed: service texts are never read as markup.
QLabel* plain_label(const QString& text, const QString& style_template, QWidget* parent = nullptr);

// One task: name (wrapped when it must) and project on the left, the time on the right.
class TaskRowWidget : public QWidget {
public:
    // A tracked row has its own background and a red clock.
    explicit TaskRowWidget(bool tracked, QWidget* parent = nullptr);
    void set(const QString& name, const QString& project, const QString& time);

    QLabel* name_label;
    QLabel* project_label;
    QLabel* time_label;

private:
    QLayout* _texts;
};

// The list with no tasks at all: an icon, the text naming the query, a hint.
class EmptyRowWidget : public QWidget {
public:
    explicit EmptyRowWidget(QWidget* parent = nullptr);
    void set(const QString& text);

    QLabel* text_label;
};

class TaskRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The stamps live in the view's viewport, hidden, so that they are styled as rows are.
    TaskRowDelegate(QListView* view, const TaskListModel* model);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The width a row gets: the view's, less the scroll bar's room, which is always left so that
    // heights never depend on whether the bar shows.
    int row_width() const;
    // The tracked row's height may change with its clock: the view lays out again when it did.
    void check_tracked_height(const QModelIndex& index);

    // Where a row's clock was last painted, in the view's viewport, when its text as it is now
    // takes that same place; else the row's whole rectangle.
    QRect clock_rect(const QModelIndex& index, const QRect& row_rect) const;

private:
    QWidget* _stamp(const QModelIndex& index) const;
    int _measure(const QModelIndex& index) const;
    int _quick_height(const QModelIndex& index) const;

    QListView* _view;
    const TaskListModel* _model;
    TaskRowWidget* _row;
    TaskRowWidget* _tracked_row;
    EmptyRowWidget* _empty;
    int _tracked_height = -1;
    QString _tracked_key;  // what the tracked row's height was last measured for
    // A font's metrics and which characters below U+0590 it has (0 unknown, 1 yes, -1 no).
    struct FontCheck {
        QFontMetrics metrics;
        signed char in_font[0x0590] = {};
        bool one_line(const QString& text);
    };
    struct Fonts {
        FontCheck name, project, time;
    };
    mutable std::unique_ptr<Fonts> _fonts;
    // Of a row whose texts take one line each, by the width of its clock text: the height and
    // the room its name has.
    mutable QHash<int, QPair<int, int>> _one_line;
    // Of each tracked row painted: the size it was painted in, its clock's place in it and what
    // that place depends on.
    struct PaintedClock {
        QSize row_size;
        QRect place;
        QString key;
    };
    mutable QHash<int, PaintedClock> _painted_clocks;
};

// The task list's view. A change of the tracked rows' clock text alone repaints their clocks,
// without laying the list out again: the window checks the tracked row's height itself.
class TaskListView : public QListView {
public:
    using QListView::QListView;

protected:
    void dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                     const QVector<int>& roles = QVector<int>()) override;
};

}  // namespace zm
