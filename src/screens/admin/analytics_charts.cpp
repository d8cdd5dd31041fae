/*
 * Draws the analytics line chart and histogram, and frames either one in a titled card. The
 * geometry lives in pure functions that take a canvas size and return lines, points or bars, and
 * the widgets only paint the results. Each paint recomputes everything from the current widget
 * size and palette, so no layout is cached between paints. Grid, axis, curves and bars all start
 * from the same plot rectangle, which keeps them aligned.
 */
#include "screens/admin/analytics_charts.h"
#include "screens/admin/admin_widgets.h"

#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The axis comes after the grid because it lies on the lowest grid line; drawn last, it covers
// that fainter line at full strength.
void paintFrame(QPainter& p, QSizeF canvas, int divisions, const AppPalette& pal) {
    p.setPen(QPen(AppPalette::withOpacity(pal.line, 0.6), 1));
    for (const QLineF& line : analytics_chart::gridLines(canvas, divisions)) p.drawLine(line);
    p.setPen(QPen(pal.line, 1));
    p.drawLine(analytics_chart::axisLine(canvas));
}

}  // namespace

namespace analytics_chart {

QRectF plotRect(QSizeF canvas) {
    return QRectF(kInset, kInset, canvas.width() - 2 * kInset, canvas.height() - 2 * kInset);
}

bool drawable(QSizeF canvas) { return canvas.width() > 0 && canvas.height() > 0; }

// Counts from the bottom edge up and includes both edges, so 4 divisions give 5 lines. Zero or
// fewer divisions give none, which also keeps the division by the count valid.
QList<QLineF> gridLines(QSizeF canvas, int divisions) {
    QList<QLineF> lines;
    if (divisions <= 0) return lines;
    const QRectF plot = plotRect(canvas);
    for (int i = 0; i <= divisions; ++i) {
        const double y = plot.bottom() - double(i) / divisions * plot.height();
        lines.append(QLineF(plot.left(), y, plot.right(), y));
    }
    return lines;
}

QLineF axisLine(QSizeF canvas) {
    const QRectF plot = plotRect(canvas);
    return QLineF(plot.left(), plot.bottom(), plot.right(), plot.bottom());
}

// Starts at 1 so that empty or all-zero data still yields a usable divisor: {0, 0} gives 1 and
// lies flat on the axis, while {3, 7} with {5} gives 7.
qint64 scaleMax(const QList<QList<qint64>>& valueLists) {
    qint64 max = 1;
    for (const auto& values : valueLists) {
        for (qint64 v : values) max = std::max(max, v);
    }
    return max;
}

// Spreads the values evenly from the left to the right edge: three values on a plot 100 wide land
// at offsets 0, 50 and 100. A single value is centred, since dividing by n - 1 would be 0 / 0. The
// caller passes a non-zero max, as scaleMax returns.
QList<QPointF> linePoints(const QList<qint64>& values, qint64 max, QSizeF canvas) {
    QList<QPointF> points;
    const QRectF plot = plotRect(canvas);
    const auto n = values.size();
    points.reserve(n);
    for (qsizetype j = 0; j < n; ++j) {
        const double x = plot.left() + (n == 1 ? plot.width() / 2 : double(j) / double(n - 1) * plot.width());
        const double y = plot.bottom() - double(values[j]) / double(max) * plot.height();
        points.append(QPointF(x, y));
    }
    return points;
}

// A fifth of the width each bar would have without gaps, capped at kMaxGap.
double barGap(int count, QSizeF canvas) {
    if (count <= 0) return 0;
    return std::min(plotRect(canvas).width() / count * 0.2, kMaxGap);
}

QList<QRectF> histogramBars(const QList<qint64>& values, QSizeF canvas) {
    QList<QRectF> bars;
    const int n = int(values.size());
    if (n == 0) return bars;
    const QRectF plot = plotRect(canvas);
    const qint64 max = scaleMax({values});
    const double gap = barGap(n, canvas);
    // n bars and n - 1 gaps fill the plot exactly. With width 100, 4 bars and a gap of 5, each bar
    // is (100 - 15) / 4 = 21.25 wide and the last one ends at 100.
    const double width = (plot.width() - gap * (n - 1)) / n;
    for (int i = 0; i < n; ++i) {
        const double x = plot.left() + i * (width + gap);
        // A zero value still yields a bar of height 0, so bar i belongs to value i; the painter
        // skips it.
        const double height = double(values[i]) / double(max) * plot.height();
        bars.append(QRectF(x, plot.bottom() - height, width, height));
    }
    return bars;
}

}  // namespace analytics_chart

// ---- AnalyticsLineChart ---------------------------------------------------------------------------

AnalyticsLineChart::AnalyticsLineChart(QList<AnalyticsLineSeries> series, int height, int divisions, QWidget* parent)
    : QWidget(parent), m_series(std::move(series)), m_divisions(divisions) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The height is the one fixed in the constructor; 240 is just a preferred width, which the
// expanding policy lets the layout exceed.
QSize AnalyticsLineChart::sizeHint() const { return QSize(240, height()); }

void AnalyticsLineChart::paintEvent(QPaintEvent*) {
    const QSizeF canvas = size();
    // With no series not even the frame is drawn, whereas series that hold no values still get an
    // empty frame.
    if (m_series.isEmpty() || !analytics_chart::drawable(canvas)) return;
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintFrame(p, canvas, m_divisions, pal);
    QList<QList<qint64>> all;
    for (const auto& s : m_series) all.append(s.values);
    // One maximum for all series puts them on the same vertical scale, so their lines can be
    // compared.
    const qint64 max = analytics_chart::scaleMax(all);
    for (const auto& s : m_series) {
        // The path and the marker below need a first and a last point.
        if (s.values.isEmpty()) continue;
        const QColor color = pal.*s.color;
        const QList<QPointF> points = analytics_chart::linePoints(s.values, max, canvas);
        QPainterPath path(points.first());
        for (qsizetype j = 1; j < points.size(); ++j) path.lineTo(points[j]);
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
        // The filled dot marks the latest point in the list. For a series of one value it is all
        // that shows, because a path without a segment strokes nothing.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(points.last(), analytics_chart::kMarkerRadius, analytics_chart::kMarkerRadius);
    }
}

// ---- AnalyticsHistogramChart ----------------------------------------------------------------------

AnalyticsHistogramChart::AnalyticsHistogramChart(QList<qint64> values, AnalyticsColorSlot barColor, int height,
                                                 int divisions, QWidget* parent)
    : QWidget(parent), m_values(std::move(values)), m_barColor(barColor), m_divisions(divisions) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize AnalyticsHistogramChart::sizeHint() const { return QSize(240, height()); }

void AnalyticsHistogramChart::paintEvent(QPaintEvent*) {
    const QSizeF canvas = size();
    if (m_values.isEmpty() || !analytics_chart::drawable(canvas)) return;
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintFrame(p, canvas, m_divisions, pal);
    p.setPen(Qt::NoPen);
    p.setBrush(pal.*m_barColor);
    for (const QRectF& bar : analytics_chart::histogramBars(m_values, canvas)) {
        if (bar.height() <= 0) continue;
        // The radius never exceeds half of either side, so a bar 2 px high gets at most a radius
        // of 1.
        const double r = std::min({analytics_chart::kBarRadius, bar.width() / 2, bar.height() / 2});
        p.drawRoundedRect(bar, r, r);
    }
}

// ---- AnalyticsChartCard ---------------------------------------------------------------------------

AnalyticsChartCard::AnalyticsChartCard(const QString& title, const QString& subtitle, QWidget* chart, QWidget* legend,
                                       const QString& startLabel, const QString& endLabel, QWidget* parent)
    : QWidget(parent), m_title(title), m_startLabel(startLabel), m_endLabel(endLabel), m_chart(chart), m_legend(legend) {
    // The card becomes the Qt parent of the chart and the legend and deletes them with itself. The
    // chart must not be null; the legend may be, and then its spacing is left out too.
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(0);
    auto* heading = admin_widgets::plainText(new ToneLabel(title, AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, this));
    heading->setObjectName(QStringLiteral("analytics.chartTitle"));
    v->addWidget(heading);
    v->addSpacing(4);
    auto* sub = admin_widgets::plainText(new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.55, this));
    sub->setWordWrap(true);
    v->addWidget(sub);
    v->addSpacing(12);
    chart->setParent(this);
    v->addWidget(chart);
    if (legend) {
        v->addSpacing(10);
        legend->setParent(this);
        v->addWidget(legend);
    }
    v->addSpacing(8);
    auto* labels = new QHBoxLayout;
    labels->setContentsMargins(0, 0, 0, 0);
    auto* start = admin_widgets::plainText(new ToneLabel(startLabel, AppTheme::type().bodySmall, &AppPalette::ink, 0.55, this));
    start->setObjectName(QStringLiteral("analytics.startLabel"));
    auto* end = admin_widgets::plainText(new ToneLabel(endLabel, AppTheme::type().bodySmall, &AppPalette::ink, 0.55, this));
    end->setObjectName(QStringLiteral("analytics.endLabel"));
    labels->addWidget(start);
    // The stretch pushes the two labels to opposite ends, under the left and right edges of the
    // chart.
    labels->addStretch(1);
    labels->addWidget(end);
    v->addLayout(labels);
}

void AnalyticsChartCard::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(pal.line, 1));
    p.setBrush(pal.surface);
    // Moving the edges in by half a pixel keeps the 1 px outline inside the widget: at width 100
    // the path runs from 0.5 to 99.5 and its stroke covers 0 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}
