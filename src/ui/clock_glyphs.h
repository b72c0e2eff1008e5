// Clock texts that start with a colour symbol ("🔴 00:01:30", "⏹ 00:01:30") cost a colour glyph
// decoded from the emoji font each time such a text is laid out or drawn. The widgets here show
// these texts as a plain label or button would, pixel for pixel, but lay out and draw the symbol
// only once per font: its picture is kept and drawn beside the clock's digits, and a size is
// computed once per width of the digits. Any other text takes the widget's own way.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QSize>
#include <QString>

#include <optional>

class QFont;

namespace zm {

// A clock text cut in two: the symbol before the first space and the rest, which holds only
// digits, colons and spaces. Empty for any other text.
struct ClockParts {
    QString symbol;  // e.g. "🔴"
    QString rest;    // e.g. " 00:01:30"
};
std::optional<ClockParts> clock_parts(const QString& text);
// What a text's laid-out size depends on in a font: equal keys, equal sizes.
QString clock_size_key(const QFont& font, const QString& text);

// A plain-text label without word wrap whose clock text is drawn and measured as above.
class ClockLabel : public QLabel {
public:
    explicit ClockLabel(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    mutable QString _key;
    mutable QSize _hint, _minimum;
};

// A push button whose clock text is drawn and measured as above.
class ClockButton : public QPushButton {
public:
    explicit ClockButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

private:
    mutable QString _key;
    mutable QSize _hint;
};

}  // namespace zm
