// Draws the soak's RSS over time as a PNG: the CSV that bench/soak.py writes (minute, rss_mb, ...)
// in, a line chart with labelled axes out, drawn with QPainter (no plotting package needed).
//   zm_plot_rss <soak_rss.csv> <out.png>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zm_plot_rss <soak_rss.csv> <out.png>\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QFile csv(argv[1]);
    if (!csv.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "zm_plot_rss: cannot read %s\n", argv[1]);
        return 1;
    }
    QVector<QPointF> points;
    csv.readLine();  // header
    while (!csv.atEnd()) {
        const QList<QByteArray> cells = csv.readLine().trimmed().split(',');
        if (cells.size() >= 2) points << QPointF(cells[0].toDouble(), cells[1].toDouble());
    }
    if (points.isEmpty()) {
        std::fprintf(stderr, "zm_plot_rss: no rows in %s\n", argv[1]);
        return 1;
    }
    // For the eye: 5 MB above the RSS at minute 5 (the warm-up), when the run got that far.
    double limit = -1;
    for (const QPointF& p : points)
        if (p.x() == 5) limit = p.y() + 5;
    double lo = points[0].y(), hi = std::max(lo, limit), last = 0;
    for (const QPointF& p : points) {
        lo = std::min(lo, p.y());
        hi = std::max(hi, p.y());
        last = std::max(last, p.x());
    }
    lo = std::floor(lo / 5) * 5 - 5;
    hi = std::ceil(hi / 5) * 5 + 5;
    last = std::max(last, 1.0);

    const int width = 900, height = 500, left = 70, right = 20, top = 40, bottom = 50;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plot(left, top, width - left - right, height - top - bottom);
    const auto at = [&](double minute, double mb) {
        return QPointF(plot.left() + plot.width() * minute / last,
                       plot.bottom() - plot.height() * (mb - lo) / (hi - lo));
    };
    painter.setPen(QColor(220, 220, 220));
    painter.setFont(QFont("Sans", 9));
    for (double mb = lo; mb <= hi + 1e-9; mb += 5) {
        painter.drawLine(at(0, mb), at(last, mb));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(0, at(0, mb).y() - 8, left - 8, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(mb, 'f', 0));
        painter.setPen(QColor(220, 220, 220));
    }
    const int step = last > 30 ? 10 : last > 10 ? 5 : 1;
    for (int m = 0; m <= last; m += step) {
        painter.drawLine(at(m, lo), at(m, hi));
        painter.setPen(Qt::black);
        painter.drawText(QRectF(at(m, lo).x() - 20, plot.bottom() + 4, 40, 16), Qt::AlignCenter, QString::number(m));
        painter.setPen(QColor(220, 220, 220));
    }
    painter.setPen(Qt::black);
    painter.drawRect(plot);
    painter.drawText(QRectF(0, height - 22, width, 18), Qt::AlignCenter, "minutes of tracking (3-second intervals)");
    painter.save();
    painter.translate(16, plot.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-100, -10, 200, 20), Qt::AlignCenter, "RSS (MB)");
    painter.restore();
    painter.setFont(QFont("Sans", 11, QFont::Bold));
    painter.drawText(QRectF(0, 8, width, 24), Qt::AlignCenter, "ZeltMoriva Tracker soak: resident memory");
    if (limit > 0) {
        painter.setFont(QFont("Sans", 9));
        painter.setPen(QPen(QColor(200, 60, 40), 1, Qt::DashLine));
        painter.drawLine(at(5, limit), at(last, limit));
        painter.drawText(at(5, limit) + QPointF(4, -4), "RSS at minute 5 + 5 MB");
    }
    QPainterPath line(at(points[0].x(), points[0].y()));
    for (const QPointF& p : points) line.lineTo(at(p.x(), p.y()));
    painter.setPen(QPen(QColor(30, 100, 200), 2));
    painter.drawPath(line);
    painter.end();
    if (!image.save(argv[2])) {
        std::fprintf(stderr, "zm_plot_rss: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
