#include "ui/task_row.h"

#include "ui/clock_glyphs.h"
#include "ui/task_list_model.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace zm {

QLabel* plain_label(const QString& text, const QString& style_template, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (!style_template.isEmpty()) label->setStyleSheet(qss(style_template));
    return label;
}

TaskRowWidget::TaskRowWidget(bool tracked, QWidget* parent) : QWidget(parent) {
    setObjectName("taskRow");
    setStyleSheet(tracked ? qss("QWidget#taskRow { background-color: $SUCCESS_SUBTLE; }")
                          : QString("QWidget#taskRow { background-color: transparent; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    auto* texts = _texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_label =
        plain_label("", "font-size: 14px; font-weight: bold; color: $FG; background-color: transparent;", this);
    name_label->setObjectName("taskName");
    name_label->setWordWrap(true);
    project_label = plain_label("", "font-size: 12px; color: $FG_MUTED; background-color: transparent;", this);
    project_label->setObjectName("taskProject");
    texts->addWidget(name_label);
    texts->addWidget(project_label);
    // The texts take the room the clock leaves, so a name wraps only when it must.
    layout->addLayout(texts, 1);
    layout->addStretch();
    time_label = new ClockLabel(this);
    time_label->setStyleSheet(qss(tracked ? "font-size: 12px; color: $DANGER; font-weight: bold; "
                                            "background-color: transparent;"
                                          : "font-size: 12px; color: $FG_MUTED; background-color: transparent;"));
    time_label->setObjectName("taskTime");
    layout->addWidget(time_label, 0, Qt::AlignRight | Qt::AlignVCenter);
}

void TaskRowWidget::set(const QString& name, const QString& project, const QString& time) {
    if (name_label->text() != name) name_label->setText(name);
    if (project_label->text() != project) project_label->setText(project);
    if (time_label->text() != time) time_label->setText(time);
    // A layout keeps the heights it computed for a width; the stamp is never shown, so nothing
    // else tells the inner one that its labels changed.
    _texts->invalidate();
    layout()->invalidate();
}

EmptyRowWidget::EmptyRowWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("emptyRow");
    setStyleSheet("QWidget#emptyRow { background-color: transparent; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 60, 32, 60);
    layout->setSpacing(16);
    QLabel* icon = plain_label("📋", "font-size: 48px; color: $BORDER; background-color: transparent;", this);
    icon->setAlignment(Qt::AlignCenter);
    text_label = plain_label("",
                             "background-color: $SURFACE_2; color: $ACCENT; font-size: 18px; font-weight: 500; "
                             "border-radius: 14px; border: 1px solid $BORDER; padding: 24px; margin: 16px;",
                             this);
    text_label->setObjectName("emptyText");
    text_label->setAlignment(Qt::AlignCenter);
    text_label->setWordWrap(true);
    QLabel* hint =
        plain_label("Try refreshing or check your connection",
                    "font-size: 14px; color: $FG_SUBTLE; margin-top: 8px; background-color: transparent;", this);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    layout->addWidget(text_label);
    layout->addWidget(hint);
}

void EmptyRowWidget::set(const QString& text) {
    if (text_label->text() != text) text_label->setText(text);
    layout()->invalidate();
}

// ---- the delegate -----------------------------------------------------------------------------

TaskRowDelegate::TaskRowDelegate(QListView* view, const TaskListModel* model)
    : QStyledItemDelegate(view), _view(view), _model(model) {
    _row = new TaskRowWidget(false, view->viewport());
    _tracked_row = new TaskRowWidget(true, view->viewport());
    _empty = new EmptyRowWidget(view->viewport());
    for (QWidget* stamp :
         {static_cast<QWidget*>(_row), static_cast<QWidget*>(_tracked_row), static_cast<QWidget*>(_empty)})
        stamp->hide();
    // Where clocks were painted is kept by row number: rows that came, went or moved make it stale.
    const auto forget_clocks = [this] { _painted_clocks.clear(); };
    connect(model, &QAbstractItemModel::modelReset, this, forget_clocks);
    connect(model, &QAbstractItemModel::rowsInserted, this, forget_clocks);
    connect(model, &QAbstractItemModel::rowsRemoved, this, forget_clocks);
    connect(model, &QAbstractItemModel::layoutChanged, this, forget_clocks);
}

int TaskRowDelegate::row_width() const {
    return _view->window()->width() - _view->verticalScrollBar()->sizeHint().width();
}

QWidget* TaskRowDelegate::_stamp(const QModelIndex& index) const {
    const QVariant empty = index.data(TaskListModel::EmptyRole);
    if (empty.isValid()) {
        _empty->set(empty.toString());
        return _empty;
    }
    TaskRowWidget* row = index.data(TaskListModel::TrackedRole).toBool() ? _tracked_row : _row;
    row->set(index.data(TaskListModel::NameRole).toString(), index.data(TaskListModel::ProjectRole).toString(),
             index.data(TaskListModel::TimeRole).toString());
    return row;
}

int TaskRowDelegate::_measure(const QModelIndex& index) const {
    QWidget* stamp = _stamp(index);
    stamp->ensurePolished();
    const int width = row_width();
    return stamp->hasHeightForWidth() ? stamp->heightForWidth(width) : stamp->sizeHint().height();
}

// Whether a text shows on one line in this font alone: printable characters of the scripts
// written left to right before Hebrew (Latin, Greek, Cyrillic) that the font has. Anything else
// (line breaks, direction controls, right-to-left letters, emoji, a character the font lacks and
// another font's higher line stands in for) is measured by the stamp.
bool TaskRowDelegate::FontCheck::one_line(const QString& text) {
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code < 0x20 || code >= 0x0590) return false;
        signed char& known = in_font[code];
        if (known == 0) known = metrics.inFont(c) ? 1 : -1;
        if (known < 0) return false;
    }
    return true;
}

// Rows whose name and project fit one line each in their own fonts are as high as any other such
// row with a clock as wide: measured once per clock width. Any other row is measured by the stamp.
int TaskRowDelegate::_quick_height(const QModelIndex& index) const {
    if (!_fonts) {
        _row->ensurePolished();
        _fonts.reset(new Fonts{{QFontMetrics(_row->name_label->font())},
                               {QFontMetrics(_row->project_label->font())},
                               {QFontMetrics(_row->time_label->font())}});
    }
    const QString name = index.data(TaskListModel::NameRole).toString();
    const QString project = index.data(TaskListModel::ProjectRole).toString();
    const QString time = index.data(TaskListModel::TimeRole).toString();
    if (!_fonts->name.one_line(name) || !_fonts->project.one_line(project) || !_fonts->time.one_line(time)) return -1;
    const int clock_width = _fonts->time.metrics.horizontalAdvance(time);
    auto known = _one_line.find(clock_width);
    if (known == _one_line.end()) {
        _row->set("x", "x", time);
        const int width = row_width();
        const int height = _row->heightForWidth(width);
        _row->resize(width, height);
        _row->layout()->setGeometry(QRect(0, 0, width, height));
        known = _one_line.insert(clock_width, {height, _row->name_label->width()});
    }
    // A margin of a few pixels keeps a text near the edge to the exact measure.
    const int room = known->second - 4;
    if (_fonts->name.metrics.horizontalAdvance(name) > room ||
        _fonts->project.metrics.horizontalAdvance(project) > room)
        return -1;
    return known->first;
}

QSize TaskRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const int width = row_width();
    if (index.data(TaskListModel::EmptyRole).isValid() || index.data(TaskListModel::TrackedRole).toBool())
        return {width, _measure(index)};
    int height = _model->cached_height(index.row());
    if (height < 0) {
        height = _quick_height(index);
        if (height < 0) height = _measure(index);
        _model->cache_height(index.row(), height);
    }
    return {width, height};
}

void TaskRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The item's own look first (its line, hover and selection), then the row's widgets on it,
    // in the place a list gives a widget of its row: the item's text room.
    QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionViewItem room = option;
    initStyleOption(&room, index);
    room.showDecorationSelected = true;
    const QWidget* view = option.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    const QRect place = style->subElementRect(QStyle::SE_ItemViewItemText, &room, view);
    QWidget* stamp = _stamp(index);
    stamp->resize(place.size());
    stamp->layout()->setGeometry(QRect(QPoint(0, 0), place.size()));
    // Placed through the painter's own transformation: a target offset given to render() is
    // taken from the window's corner when the list paints to the screen, not the viewport's, and
    // every row would land that far above its place.
    painter->save();
    painter->translate(place.topLeft());
    stamp->render(painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->restore();
    if (stamp == _tracked_row) {
        const QString time = index.data(TaskListModel::TimeRole).toString();
        _painted_clocks[index.row()] = {
            option.rect.size(),
            _tracked_row->time_label->geometry().translated(place.topLeft() - option.rect.topLeft()),
            clock_size_key(_tracked_row->time_label->font(), time)};
    }
}

QRect TaskRowDelegate::clock_rect(const QModelIndex& index, const QRect& row_rect) const {
    const auto painted = _painted_clocks.constFind(index.row());
    if (painted == _painted_clocks.constEnd() || painted->row_size != row_rect.size() ||
        !index.data(TaskListModel::TrackedRole).toBool() ||
        painted->key !=
            clock_size_key(_tracked_row->time_label->font(), index.data(TaskListModel::TimeRole).toString()))
        return row_rect;
    return painted->place.translated(row_rect.topLeft());
}

void TaskListView::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right,
                               const QVector<int>& roles) {
    auto* delegate = qobject_cast<TaskRowDelegate*>(itemDelegate());
    if (roles != QVector<int>{TaskListModel::TimeRole} || !delegate || !top_left.isValid() || !bottom_right.isValid()) {
        QListView::dataChanged(top_left, bottom_right, roles);
        return;
    }
    // A clock that now takes another place (wider, narrower, a row of another size) or that was
    // not painted yet takes the list's own way.
    QRegion clocks;
    for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        const QRect rect = visualRect(index);
        if (!rect.intersects(viewport()->rect())) continue;
        const QRect clock = delegate->clock_rect(index, rect);
        if (clock == rect) {
            QListView::dataChanged(top_left, bottom_right, roles);
            return;
        }
        clocks += clock;
    }
    viewport()->update(clocks);
}

void TaskRowDelegate::check_tracked_height(const QModelIndex& index) {
    if (!index.isValid()) return;
    // The height follows from the texts, the clock's laid-out width and the row's width: measured
    // again only when one of them changed, not at every tick of the clock.
    _tracked_row->ensurePolished();
    const QChar gap(0x1f);
    const QString key =
        index.data(TaskListModel::NameRole).toString() + gap + index.data(TaskListModel::ProjectRole).toString() + gap +
        clock_size_key(_tracked_row->time_label->font(), index.data(TaskListModel::TimeRole).toString()) + gap +
        QString::number(row_width());
    if (key == _tracked_key) return;
    _tracked_key = key;
    const int height = _measure(index);
    if (height == _tracked_height) return;
    const bool known = _tracked_height >= 0;
    _tracked_height = height;
    if (known) emit sizeHintChanged(index);
}

}  // namespace zm
