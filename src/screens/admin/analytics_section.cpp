#include "screens/admin/analytics_section.h"

#include "models/home_rules.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/analytics_charts.h"
#include "theme/app_theme.h"
#include "uikit/flow_layout.h"
#include "uikit/segmented_button.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {


QDateTime localTime(const Timestamp& t) { return QDateTime::fromMSecsSinceEpoch(t.millis()); }

Timestamp localStamp(const QDateTime& dt) { return Timestamp::fromMillis(dt.toMSecsSinceEpoch(), false); }

}  // namespace

namespace analytics_shaping {

const RangeInfo& rangeInfo(AnalyticsRange range) {
    static const RangeInfo day{QStringLiteral("24h"), QStringLiteral("Last 24 hours"), QStringLiteral("hour"), 3600, 30000, 60000};
    static const RangeInfo week{QStringLiteral("7d"), QStringLiteral("Last 7 days"), QStringLiteral("day"), 86400, 60000, 180000};
    static const RangeInfo all{QStringLiteral("All"), QStringLiteral("All time"), QStringLiteral("week"), 604800, 120000, 300000};
    switch (range) {
    case AnalyticsRange::day: return day;
    case AnalyticsRange::week: return week;
    case AnalyticsRange::allTime: break;
    }
    return all;
}

QList<AnalyticsRange> ranges() { return {AnalyticsRange::day, AnalyticsRange::week, AnalyticsRange::allTime}; }

Timestamp rangeStart(const Timestamp& now, AnalyticsRange range) {
    switch (range) {
    case AnalyticsRange::day: return now.addMicros(-24 * 3600 * Timestamp::kMicrosPerSecond);
    case AnalyticsRange::week: return now.addMicros(-7 * 24 * 3600 * Timestamp::kMicrosPerSecond);
    case AnalyticsRange::allTime: break;
    }
    return Timestamp::fromMicros(0, false);
}

Timestamp truncateToBucket(const Timestamp& time, AnalyticsRange range) {
    const QDateTime local = localTime(time);
    if (range == AnalyticsRange::day) {
        // Subtracting the wall clock's minutes keeps the hour also where the zone's offset is not
        // whole hours, and in the repeated hour of a clock change.
        const QTime t = local.time();
        return localStamp(local.addMSecs(-(qint64(t.minute()) * 60000 + t.second() * 1000 + t.msec())));
    }
    const QDateTime midnight = local.date().startOfDay();
    if (range == AnalyticsRange::week) return localStamp(midnight);
    return localStamp(midnight.addSecs(-qint64(local.date().dayOfWeek() - 1) * 86400));
}

QList<AnalyticsTimeseriesRow> normalizeTimeseries(const QList<AnalyticsTimeseriesRow>& rows, const Timestamp& start,
                                                  const Timestamp& end, AnalyticsRange range) {
    QList<AnalyticsTimeseriesRow> out;
    if (rows.isEmpty()) return out;
    QHash<qint64, AnalyticsTimeseriesRow> byInstant;
    for (const auto& row : rows) byInstant.insert(row.bucket.millis(), row);
    const qint64 stepMs = rangeInfo(range).stepSeconds * 1000;
    const qint64 last = truncateToBucket(end, range).millis();
    for (qint64 cursor = truncateToBucket(start, range).millis(); cursor <= last; cursor += stepMs) {
        auto it = byInstant.constFind(cursor);
        if (it != byInstant.cend()) {
            out.append(*it);
        } else {
            AnalyticsTimeseriesRow empty;
            empty.bucket = Timestamp::fromMillis(cursor, false);
            out.append(empty);
        }
    }
    return out;
}

QList<AnalyticsDurationBucket> normalizeDurationBuckets(const QList<AnalyticsDurationBucket>& buckets, qint64 widthMs) {
    QHash<qint64, qint64> totals;
    for (const auto& b : buckets) totals.insert(b.index, b.total);
    QList<AnalyticsDurationBucket> out;
    for (int i = 0; i < kHistogramBuckets; ++i) out.append({i, widthMs * i, widthMs * (i + 1), totals.value(i, 0)});
    return out;
}

QList<qint64> seriesValues(const QList<AnalyticsTimeseriesRow>& rows, qint64 AnalyticsTimeseriesRow::*field) {
    QList<qint64> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.append(row.*field);
    return values;
}

QString formatBucketLabel(const Timestamp& time, AnalyticsRange range) {
    const QDateTime local = localTime(time);
    if (range == AnalyticsRange::day) return QStringLiteral("%1:00").arg(local.time().hour(), 2, 10, QLatin1Char('0'));
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QStringLiteral("%1 %2").arg(QLatin1String(months[local.date().month() - 1])).arg(local.date().day());
}

QString formatDurationLabel(qint64 ms) {
    // std::llround rounds halves away from zero, as the labels want.
    if (ms >= 60000) return QString::number(std::llround(double(ms) / 60000.0)) + QStringLiteral("m");
    return QString::number(std::llround(double(ms) / 1000.0)) + QStringLiteral("s");
}

QString formatDurationBucketLabel(const AnalyticsDurationBucket& bucket, bool isLast) {
    if (isLast) return QStringLiteral("\u2265 ") + formatDurationLabel(bucket.startMs);
    return formatDurationLabel(bucket.startMs) + QStringLiteral("-") + formatDurationLabel(bucket.endMs);
}

}  // namespace analytics_shaping

using namespace analytics_shaping;

// ---- AnalyticsSection -----------------------------------------------------------------------------

AnalyticsSection::AnalyticsSection(AdminContext& context, QWidget* parent) : AdminConsoleSection(context, parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    m_notConfigured = admin_widgets::errorLine(this);
    m_notConfigured->setObjectName(QStringLiteral("analytics.notConfigured"));
    admin_widgets::setErrorText(m_notConfigured, service() ? std::nullopt : std::optional<QString>(admin_rules::kNotConfigured));
    v->addWidget(m_notConfigured);
    m_error = admin_widgets::errorLine(this);
    m_error->setObjectName(QStringLiteral("analytics.error"));
    v->addWidget(m_error);
    m_progress = admin_widgets::thinProgressBar(this);
    m_progress->setObjectName(QStringLiteral("analytics.progress"));
    m_progress->setVisible(false);
    v->addWidget(m_progress);

    QList<SegmentedButton::Segment> segments;
    for (AnalyticsRange r : ranges()) segments.append({rangeInfo(r).shortLabel, QString()});
    m_segments = new SegmentedButton(segments, this);
    m_segments->setObjectName(QStringLiteral("analytics.range"));
    m_segments->setSelectedIndex(int(m_range));
    m_segments->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_segments, &SegmentedButton::segmentChosen, this, [this](int index) {
        if (index >= 0 && index < int(ranges().size())) chooseRange(ranges().at(index));
    });
    v->addWidget(m_segments);

    m_dynamic = new QVBoxLayout;
    m_dynamic->setContentsMargins(0, 0, 0, 0);
    v->addLayout(m_dynamic);
    connect(&context, &AdminContext::wideChanged, this, [this] { rebuild(); });
    rebuild();
}

AnalyticsSection::~AnalyticsSection() { m_lifetime.end(); }

AnalyticsQueryService* AnalyticsSection::service() const { return context().analyticsService(); }

void AnalyticsSection::start() {
    if (service()) detach(loadAnalytics(), "analytics load");
}

void AnalyticsSection::headerAction() { detach(loadAnalytics(), "analytics load"); }

bool AnalyticsSection::isCached(AnalyticsRange range) const {
    const int key = int(range);
    return m_timeseries.contains(key) && m_generationBuckets.contains(key) && m_reviewBuckets.contains(key);
}

void AnalyticsSection::chooseRange(AnalyticsRange range) {
    m_range = range;
    m_chartsError.reset();
    rebuild();
    detach(loadChartsForRange(range), "analytics charts load");
}

void AnalyticsSection::storeSummaries(QHash<int, AnalyticsSummary> summaries, QHash<int, QList<AnalyticsCount>> topEvents) {
    m_summaries = std::move(summaries);
    m_topEvents = std::move(topEvents);
    rebuild();
}

void AnalyticsSection::storeCharts(AnalyticsRange range, QList<AnalyticsTimeseriesRow> series,
                                   QList<AnalyticsDurationBucket> generation, QList<AnalyticsDurationBucket> review) {
    m_timeseries.insert(int(range), std::move(series));
    m_generationBuckets.insert(int(range), std::move(generation));
    m_reviewBuckets.insert(int(range), std::move(review));
    rebuild();
}

QCoro::Task<> AnalyticsSection::loadAnalytics() {
    AnalyticsQueryService* svc = service();
    if (!svc || m_analyticsLoading) co_return;
    const auto guard = m_lifetime.guard();
    m_analyticsLoading = true;
    m_analyticsError.reset();
    rebuild();
    try {
        const Timestamp now = Timestamp::nowLocal();
        const QList<AnalyticsRange> order = ranges();
        QHash<int, AnalyticsSummary> summaries;
        QHash<int, QList<AnalyticsCount>> top;
        for (AnalyticsRange r : order) {
            summaries.insert(int(r), co_await svc->fetchSummary(rangeStart(now, r), now));
            if (!guard) co_return;
        }
        for (AnalyticsRange r : order) {
            top.insert(int(r), co_await svc->fetchTopEvents(rangeStart(now, r), now));
            if (!guard) co_return;
        }
        storeSummaries(summaries, top);
        co_await loadChartsForRange(m_range, true);
        if (!guard) co_return;
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_analyticsError = home_rules::failureText(QString::fromUtf8(e.what()));
    }
    m_analyticsLoading = false;
    rebuild();
}

QCoro::Task<> AnalyticsSection::loadChartsForRange(AnalyticsRange range, bool force) {
    AnalyticsQueryService* svc = service();
    if (!svc || m_chartsLoading) co_return;
    if (!force && isCached(range)) co_return;
    const auto guard = m_lifetime.guard();
    m_chartsLoading = true;
    m_chartsError.reset();
    rebuild();
    try {
        const Timestamp now = Timestamp::nowLocal();
        const Timestamp start = rangeStart(now, range);
        const RangeInfo& info = rangeInfo(range);
        const auto rows = co_await svc->fetchTimeseries(start, now, info.bucketKey);
        if (!guard) co_return;
        const auto series = normalizeTimeseries(rows, start, now, range);
        const auto generation = co_await svc->fetchDurationHistogram(start, now, kGenerationEvent, info.generationWidthMs);
        if (!guard) co_return;
        const auto review = co_await svc->fetchDurationHistogram(start, now, kReviewEvent, info.reviewWidthMs);
        if (!guard) co_return;
        storeCharts(range, series, normalizeDurationBuckets(generation, info.generationWidthMs),
                    normalizeDurationBuckets(review, info.reviewWidthMs));
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_chartsError = home_rules::failureText(QString::fromUtf8(e.what()));
    }
    m_chartsLoading = false;
    rebuild();
}

bool AnalyticsSection::event(QEvent* event) {
    // The chart colours are palette slots read at paint; the chips' frames follow a theme change
    // here. Later, not inside the event: a theme change is still delivering it to the old content.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && !m_rebuildPending) {
        m_rebuildPending = true;
        QTimer::singleShot(0, this, [this] {
            m_rebuildPending = false;
            rebuild();
        });
    }
    return AdminConsoleSection::event(event);
}

void AnalyticsSection::rebuild() {
    admin_widgets::setErrorText(m_error, m_analyticsError);
    m_progress->setVisible(m_analyticsLoading);
    {
        const QSignalBlocker block(m_segments);
        m_segments->setSelectedIndex(int(m_range));
    }
    emit headerStateChanged();

    // Nothing inside the content starts a rebuild, so it can go at once.
    delete m_content;
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("analytics.content"));
    auto* v = new QVBoxLayout(m_content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    v->addWidget(buildSummaryBlock(m_content));

    auto* trends = admin_widgets::plainText(new ToneLabel(QStringLiteral("Trends"), AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, m_content));
    trends->setObjectName(QStringLiteral("analytics.trends"));
    v->addWidget(trends);
    if (m_chartsLoading) {
        auto* bar = admin_widgets::thinProgressBar(m_content);
        bar->setObjectName(QStringLiteral("analytics.chartsProgress"));
        v->addWidget(bar);
    }
    if (m_chartsError) {
        auto* line = admin_widgets::errorLine(m_content);
        line->setObjectName(QStringLiteral("analytics.chartsError"));
        admin_widgets::setErrorText(line, m_chartsError);
        v->addWidget(line);
    }
    if (!m_analyticsLoading && !m_chartsLoading && !m_chartsError) {
        if (timeseries(m_range).isEmpty()) {
            auto* empty = admin_widgets::plainText(new ToneLabel(QStringLiteral("No chart data yet for this range."), AppTheme::type().bodyMedium, &AppPalette::ink,
                                        0.6, m_content));
            empty->setObjectName(QStringLiteral("analytics.noCharts"));
            v->addWidget(empty);
        } else {
            v->addWidget(buildChartBlock(m_content));
        }
    }
    v->addWidget(admin_widgets::divider(m_content));
    v->addWidget(buildTopList(m_content));
    m_dynamic->addWidget(m_content);
    m_content->show();
}

QWidget* AnalyticsSection::buildSummaryBlock(QWidget* parent) const {
    const AnalyticsSummary summary = m_summaries.value(int(m_range));
    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("analytics.summary"));
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    auto* title = admin_widgets::plainText(new ToneLabel(rangeInfo(m_range).title, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, block));
    title->setObjectName(QStringLiteral("analytics.rangeTitle"));
    v->addWidget(title);
    auto* chips = new QWidget(block);
    auto* flow = new FlowLayout(chips, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    const QList<std::pair<QString, qint64>> stats = {
        {QStringLiteral("Events"), summary.totalEvents},         {QStringLiteral("Users"), summary.uniqueUsers},
        {QStringLiteral("Sessions"), summary.sessions},          {QStringLiteral("Gen start"), summary.generationStarts},
        {QStringLiteral("Gen done"), summary.generationCompletes}, {QStringLiteral("Reviews"), summary.reviewSessions},
        {QStringLiteral("Downloads"), summary.downloads},        {QStringLiteral("Uploads"), summary.uploads},
    };
    for (const auto& [label, value] : stats) {
        auto* chip = admin_widgets::plainText(new QLabel(chips));
        chip->setObjectName(QStringLiteral("analytics.chip"));
        chip->setTextFormat(Qt::RichText);
        chip->setText(QStringLiteral("%1 <b>%2</b>").arg(label.toHtmlEscaped()).arg(value));
        chip->setProperty("statLabel", label);
        chip->setProperty("statValue", value);
        chip->setFont(AppTheme::type().bodySmall.font());
        setThemedStyleSheet(chip, [=](const AppPalette& pal) {
            return QStringLiteral("QLabel { color: %1; border: 1px solid %2; border-radius: 12px; padding: 6px 10px; }")
                .arg(pal.ink.name(QColor::HexArgb), pal.line.name(QColor::HexArgb));
        });
        flow->addWidget(chip);
    }
    v->addWidget(chips);
    return block;
}

QWidget* AnalyticsSection::buildChartBlock(QWidget* parent) const {
    const auto rows = timeseries(m_range);
    const auto generation = generationBuckets(m_range);
    const auto review = reviewBuckets(m_range);
    const QString subtitle = rangeInfo(m_range).title;
    const QString startLabel = formatBucketLabel(rows.first().bucket, m_range);
    const QString endLabel = formatBucketLabel(rows.last().bucket, m_range);

    auto legendOf = [](const QList<AnalyticsLineSeries>& series, QWidget* owner) {
        auto* legend = new QWidget(owner);
        legend->setObjectName(QStringLiteral("analytics.legend"));
        auto* flow = new FlowLayout(legend, 12, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const auto& s : series) {
            auto* entry = new QWidget(legend);
            auto* h = new QHBoxLayout(entry);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(6);
            auto* dot = admin_widgets::plainText(new ToneLabel(QStringLiteral("\u25CF"), AppTheme::type().bodySmall, s.color, 1.0, entry));
            h->addWidget(dot);
            h->addWidget(admin_widgets::plainText(new ToneLabel(s.label, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, entry)));
            flow->addWidget(entry);
        }
        return legend;
    };
    auto lineCard = [&](const QString& title, QList<AnalyticsLineSeries> series, QWidget* owner) {
        auto* legend = legendOf(series, owner);
        auto* chart = new AnalyticsLineChart(series, 160, 4);
        auto* card = new AnalyticsChartCard(title, subtitle, chart, legend, startLabel, endLabel, owner);
        return card;
    };
    auto histogramCard = [&](const QString& title, const QList<AnalyticsDurationBucket>& buckets, AnalyticsColorSlot color,
                             QWidget* owner) {
        QList<qint64> totals;
        for (const auto& b : buckets) totals.append(b.total);
        auto* chart = new AnalyticsHistogramChart(totals, color, 160, 3);
        const QString first = buckets.isEmpty() ? QString() : formatDurationBucketLabel(buckets.first(), false);
        const QString last = buckets.isEmpty() ? QString() : formatDurationBucketLabel(buckets.last(), true);
        return new AnalyticsChartCard(title, subtitle, chart, nullptr, first, last, owner);
    };

    auto* block = new QWidget(parent);
    block->setObjectName(QStringLiteral("analytics.charts"));
    const QList<QWidget*> cards = {
        lineCard(QStringLiteral("Activity over time"),
                 {{QStringLiteral("Review sessions"), &AppPalette::gold, seriesValues(rows, &AnalyticsTimeseriesRow::reviewSessions)},
                  {QStringLiteral("Downloads"), &AppPalette::teal, seriesValues(rows, &AnalyticsTimeseriesRow::downloads)},
                  {QStringLiteral("Gen starts"), &AppPalette::coral, seriesValues(rows, &AnalyticsTimeseriesRow::generationStarts)}},
                 block),
        lineCard(QStringLiteral("Generation pipeline"),
                 {{QStringLiteral("Gen starts"), &AppPalette::teal, seriesValues(rows, &AnalyticsTimeseriesRow::generationStarts)},
                  {QStringLiteral("Gen completes"), &AppPalette::coral,
                   seriesValues(rows, &AnalyticsTimeseriesRow::generationCompletes)}},
                 block),
        histogramCard(QStringLiteral("Generation duration"), generation, &AppPalette::teal, block),
        histogramCard(QStringLiteral("Review duration"), review, &AppPalette::gold, block),
    };
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    if (context().isWide()) {
        for (int i = 0; i < cards.size(); i += 2) {
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            row->addWidget(cards[i], 1, Qt::AlignTop);
            row->addWidget(cards[i + 1], 1, Qt::AlignTop);
            v->addLayout(row);
        }
    } else {
        for (QWidget* card : cards) v->addWidget(card);
    }
    return block;
}

QWidget* AnalyticsSection::buildTopList(QWidget* parent) const {
    const auto counts = m_topEvents.value(int(m_range));
    auto* list = new QWidget(parent);
    list->setObjectName(QStringLiteral("analytics.top"));
    auto* v = new QVBoxLayout(list);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    auto* heading = admin_widgets::plainText(new ToneLabel(QStringLiteral("Top actions (%1)").arg(rangeInfo(m_range).shortLabel),
                                  AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, list));
    heading->setObjectName(QStringLiteral("analytics.topHeading"));
    v->addWidget(heading);
    if (counts.isEmpty()) {
        auto* empty = admin_widgets::plainText(new ToneLabel(QStringLiteral("No data yet."), AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, list));
        empty->setObjectName(QStringLiteral("analytics.noTop"));
        v->addWidget(empty);
        return list;
    }
    for (const auto& count : counts) {
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("analytics.topRow"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* name = admin_widgets::plainText(new ToneLabel(count.eventName, AppTheme::type().bodyMedium, &AppPalette::ink, 1.0, row));
        name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        h->addWidget(name, 1);
        h->addWidget(admin_widgets::plainText(new ToneLabel(QString::number(count.total), AppTheme::type().bodyMedium.withWeight(700), &AppPalette::ink, 1.0, row)));
        v->addWidget(row);
    }
    return list;
}
