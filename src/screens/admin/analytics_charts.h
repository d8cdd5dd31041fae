#pragma once
// The analytics tab's own small charts, painted by hand: a card that frames a chart with its
// titles, legend and two axis labels, a line chart of whole-number series over evenly spaced
// points, and a bar histogram. The charts draw no text and know nothing of time; the card's caller
// gives every label. The geometry lives in analytics_chart so it can be checked without painting.

#include <QColor>
#include <QLineF>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include "theme/app_theme.h"

// The colour is a palette slot, read at each paint, so a theme change recolours the lines.
using AnalyticsColorSlot = QColor AppPalette::*;

struct AnalyticsLineSeries {
    QString label;
    AnalyticsColorSlot color = &AppPalette::teal;
    QList<qint64> values;
};

namespace analytics_chart {

inline constexpr double kInset = 8;
inline constexpr double kMarkerRadius = 3;
inline constexpr double kBarRadius = 4;
inline constexpr double kMaxGap = 6;

// The plot area: the canvas inset by 8 on every side.
QRectF plotRect(QSizeF canvas);
// Whether anything is drawn on this canvas at all.
bool drawable(QSizeF canvas);
// divisions + 1 horizontal lines, the first on the bottom edge and the last on the top edge.
QList<QLineF> gridLines(QSizeF canvas, int divisions);
QLineF axisLine(QSizeF canvas);
// The largest value, at least 1.
qint64 scaleMax(const QList<QList<qint64>>& valueLists);
// The points of one series spread over the full plot width (one value stands in the middle).
QList<QPointF> linePoints(const QList<qint64>& values, qint64 max, QSizeF canvas);
double barGap(int count, QSizeF canvas);
// The bars, bottom-aligned; a zero value gives a bar without height.
QList<QRectF> histogramBars(const QList<qint64>& values, QSizeF canvas);

}  // namespace analytics_chart

// The grid is the palette's line colour at 60 %, the axis the line colour.
class AnalyticsLineChart final : public QWidget {
    Q_OBJECT

public:
    AnalyticsLineChart(QList<AnalyticsLineSeries> series, int height, int divisions, QWidget* parent = nullptr);

    const QList<AnalyticsLineSeries>& series() const { return m_series; }
    int divisions() const { return m_divisions; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<AnalyticsLineSeries> m_series;
    int m_divisions;
};

class AnalyticsHistogramChart final : public QWidget {
    Q_OBJECT

public:
    AnalyticsHistogramChart(QList<qint64> values, AnalyticsColorSlot barColor, int height, int divisions, QWidget* parent = nullptr);

    const QList<qint64>& values() const { return m_values; }
    AnalyticsColorSlot barColor() const { return m_barColor; }
    int divisions() const { return m_divisions; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<qint64> m_values;
    AnalyticsColorSlot m_barColor;
    int m_divisions;
};

// Surface, a border in the line colour, radius 16 and 14 px inside: the title, the muted subtitle,
// the chart, the legend when given, and the start and end labels at the two ends of one row.
class AnalyticsChartCard final : public QWidget {
    Q_OBJECT

public:
    AnalyticsChartCard(const QString& title, const QString& subtitle, QWidget* chart, QWidget* legend,
                       const QString& startLabel, const QString& endLabel, QWidget* parent = nullptr);

    QString title() const { return m_title; }
    QString startLabel() const { return m_startLabel; }
    QString endLabel() const { return m_endLabel; }
    QWidget* chart() const { return m_chart; }
    QWidget* legend() const { return m_legend; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QString m_startLabel;
    QString m_endLabel;
    QWidget* m_chart;
    QWidget* m_legend;
};
