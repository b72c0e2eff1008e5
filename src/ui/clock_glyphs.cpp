#include "ui/clock_glyphs.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QTextLayout>

#include <cmath>

namespace zm {

namespace {

// How a symbol sits in a line of a font, and its pictures. GUI thread only, like all painting.
struct SymbolLook {
    bool colour = false;  // drawn alike whatever the pen: a picture of it can stand in for it
    qreal ascent = 0, height = 0, advance = 0;
    int pad = 0;                   // room around the advance and the line for any ink beyond them
    int top = 0;                   // the baseline's whole pixels in the picture
    QHash<int, QPixmap> pictures;  // by the baseline's fractions of a pixel, in 64ths
};

QPixmap draw_symbol(const QFont& font, const QString& symbol, const SymbolLook& look, const QColor& pen, int fx,
                    int fy) {
    QPixmap picture(int(std::ceil(look.advance)) + 2 * look.pad, look.top + int(std::ceil(look.height)) + look.pad);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setFont(font);
    painter.setPen(pen);
    painter.drawText(QPointF(look.pad + fx / 64.0, look.top + fy / 64.0), symbol);
    return picture;
}

SymbolLook& look_of(const QFont& font, const QString& symbol) {
    static QHash<QString, SymbolLook> looks;
    const QString key = font.key() + QChar(0x1f) + symbol;
    auto known = looks.find(key);
    if (known != looks.end()) return *known;
    SymbolLook look;
    QTextLayout layout(symbol + " 0", font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    look.ascent = line.ascent();
    look.height = line.height();
    look.advance = line.cursorToX(symbol.size());
    look.pad = int(std::ceil(look.height));
    look.top = look.pad + int(std::ceil(look.ascent));
    look.colour = draw_symbol(font, symbol, look, Qt::black, 0, 0).toImage() ==
                  draw_symbol(font, symbol, look, Qt::white, 0, 0).toImage();
    return *looks.insert(key, look);
}

bool whole_pixels(qreal value) { return value == std::floor(value); }

// Draws item texts of the clock kind with the symbol's kept picture; anything else as the base.
class ClockTextStyle : public QProxyStyle {
public:
    void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                      const QString& text, QPalette::ColorRole role) const override {
        if (!enabled || !draw_clock(painter, rect, flags, palette.brush(role), text, role))
            QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
    }

private:
    // As QPainter::drawText(rect, flags, text) places one line of text, when nothing else applies.
    static bool draw_clock(QPainter* painter, const QRect& rect, int flags, const QBrush& brush, const QString& text,
                           QPalette::ColorRole role) {
        const QFont font = painter->font();
        if (font.pixelSize() <= 0 || painter->device()->devicePixelRatioF() != 1.0) return false;
        if (flags & (Qt::TextWordWrap | Qt::TextWrapAnywhere | Qt::TextJustificationForced | Qt::AlignJustify))
            return false;
        const QTransform& transform = painter->deviceTransform();
        if (transform.type() > QTransform::TxTranslate || !whole_pixels(transform.dx()) ||
            !whole_pixels(transform.dy()))
            return false;
        const std::optional<ClockParts> parts = clock_parts(text);
        if (!parts) return false;
        SymbolLook& look = look_of(font, parts->symbol);
        if (!look.colour) return false;
        const qreal width = look.advance + QFontMetricsF(font).horizontalAdvance(parts->rest);
        const int align = QStyle::visualAlignment(painter->layoutDirection(), Qt::Alignment(flags));
        qreal x = rect.x(), y = rect.y();
        if (align & Qt::AlignRight) x += rect.width() - width;
        else if (align & Qt::AlignHCenter) x += (rect.width() - width) / 2;
        if (align & Qt::AlignBottom) y += rect.height() - look.height;
        else if (align & Qt::AlignVCenter) y += (rect.height() - look.height) / 2;
        // A line that does not fit is cut at the rectangle's edges.
        const bool clip = !(flags & Qt::TextDontClip) && !QRectF(rect).contains(QRectF(x, y, width, look.height));
        if (clip) {
            painter->save();
            painter->setClipRect(rect, Qt::IntersectClip);
        }
        // Text is placed in 64ths of a pixel, the rest cut off toward zero, as a text line does.
        const auto to_64ths = [](qreal value) { return std::trunc(value * 64) / 64; };
        x = to_64ths(x);
        const qreal baseline = to_64ths(y) + look.ascent;
        const qreal ix = std::floor(x), iy = std::floor(baseline);
        const int fx = int((x - ix) * 64), fy = int((baseline - iy) * 64);
        QPixmap& picture = look.pictures[fx * 64 + fy];
        if (picture.isNull()) picture = draw_symbol(font, parts->symbol, look, Qt::black, fx, fy);
        painter->drawPixmap(QPointF(ix - look.pad, iy - look.top), picture);
        const QPen saved = painter->pen();
        if (role != QPalette::NoRole) painter->setPen(QPen(brush, saved.widthF()));
        painter->drawText(QPointF(x + look.advance, baseline), parts->rest);
        painter->setPen(saved);
        if (clip) painter->restore();
        return true;
    }
};

// One style for all clock widgets; it lives as long as the application.
QStyle* clock_text_style() {
    static QPointer<QStyle> style;
    if (!style) {
        style = new ClockTextStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// Symbols and pictographs, where the emoji font's glyphs are; whether one is a colour glyph is
// found when it is first drawn.
bool symbol_like(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x2000) return true;
    return false;
}

}  // namespace

std::optional<ClockParts> clock_parts(const QString& text) {
    const int space = text.indexOf(' ');
    if (space <= 0) return std::nullopt;
    ClockParts parts{text.left(space), text.mid(space)};
    for (const QChar c : parts.rest)
        if (!(c.isDigit() || c == ':' || c == ' ')) return std::nullopt;
    if (!symbol_like(parts.symbol)) return std::nullopt;
    return parts;
}

QString clock_size_key(const QFont& font, const QString& text) {
    const std::optional<ClockParts> parts = clock_parts(text);
    if (!parts) return font.key() + QChar(0x1f) + text;
    return font.key() + QChar(0x1f) + parts->symbol + QChar(0x1f) +
           QString::number(QFontMetricsF(font).horizontalAdvance(parts->rest), 'g', 17);
}

ClockLabel::ClockLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setStyle(clock_text_style());
}

// A label's size follows from its text's laid-out size: the same for texts of equal keys.
QSize ClockLabel::sizeHint() const {
    if (wordWrap()) return QLabel::sizeHint();
    ensurePolished();
    // With what else a label's size follows from.
    const QMargins m = contentsMargins();
    const QString key =
        clock_size_key(font(), text()) + QString::asprintf("|%d,%d|%d,%d,%d,%d|%d|%d|%d|%d", minimumWidth(),
                                                           minimumHeight(), m.left(), m.top(), m.right(), m.bottom(),
                                                           margin(), indent(), int(alignment()), frameWidth());
    if (key != _key || !_hint.isValid()) {
        _key = key;
        _hint = QLabel::sizeHint();
        _minimum = QLabel::minimumSizeHint();
    }
    return _hint;
}

QSize ClockLabel::minimumSizeHint() const {
    if (wordWrap()) return QLabel::minimumSizeHint();
    sizeHint();
    return _minimum;
}

ClockButton::ClockButton(QWidget* parent) : QPushButton(parent) { setStyle(clock_text_style()); }

QSize ClockButton::sizeHint() const {
    ensurePolished();
    // With what else a button's size follows from.
    const QString key = clock_size_key(font(), text()) + QChar(0x1f) + objectName() + QChar(0x1f) + styleSheet() +
                        QString::asprintf("|%d|%d|%d", icon().isNull(), autoDefault(), isDefault());
    if (key != _key || !_hint.isValid()) {
        _key = key;
        _hint = QPushButton::sizeHint();
    }
    return _hint;
}

}  // namespace zm
