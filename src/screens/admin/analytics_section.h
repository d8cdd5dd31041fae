#pragma once
// The "Analytics" card of the console's Analytics tab: totals, trends, duration histograms and
// the most frequent events for one window (the last 24 hours, the last 7 days, all time). Totals
// of all three windows load together; the charts load per window and stay cached, so switching
// windows after a first load costs no request.
//
// The series are shaped in the local time zone into evenly spaced buckets (fixed-length steps from
// a truncated window start); a row from the backend counts only when its instant equals a step.

#include "platform/timestamp.h"
#include "screens/admin/admin_console_section.h"
#include "services/analytics/analytics_query_service.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace admin_widgets {
class ErrorLine;
}
class QProgressBar;
class QVBoxLayout;
class SegmentedButton;
class ToneLabel;

enum class AnalyticsRange { day, week, allTime };

namespace analytics_shaping {

inline constexpr int kHistogramBuckets = 12;
inline const QString kGenerationEvent = QStringLiteral("deck_generation_completed");
inline const QString kReviewEvent = QStringLiteral("review_session_ended");

struct RangeInfo {
    QString shortLabel;
    QString title;
    QString bucketKey;
    qint64 stepSeconds;
    qint64 generationWidthMs;
    qint64 reviewWidthMs;
};
const RangeInfo& rangeInfo(AnalyticsRange range);
QList<AnalyticsRange> ranges();

// now − 24 h, now − 7 × 24 h, or the epoch (as a local time).
Timestamp rangeStart(const Timestamp& now, AnalyticsRange range);
// In local time: the start of the hour, local midnight, or local midnight of the week's Monday.
Timestamp truncateToBucket(const Timestamp& time, AnalyticsRange range);
// One row per step from the truncated start to the truncated end, both included; empty when there
// are no rows at all. Rows whose instant matches no step are left out.
QList<AnalyticsTimeseriesRow> normalizeTimeseries(const QList<AnalyticsTimeseriesRow>& rows, const Timestamp& start,
                                                  const Timestamp& end, AnalyticsRange range);
// Exactly 12 buckets of the given width, totals taken by index (indexes outside 0..11 dropped).
QList<AnalyticsDurationBucket> normalizeDurationBuckets(const QList<AnalyticsDurationBucket>& buckets, qint64 widthMs);
QList<qint64> seriesValues(const QList<AnalyticsTimeseriesRow>& rows, qint64 AnalyticsTimeseriesRow::*field);

// "07:00" for the day window, "Dec 7" for the others.
QString formatBucketLabel(const Timestamp& time, AnalyticsRange range);
// "2m" from a minute on, else "60s" (halves rounded away from zero).
QString formatDurationLabel(qint64 ms);
// "0s-30s", or "≥ 6m" for the last bucket.
QString formatDurationBucketLabel(const AnalyticsDurationBucket& bucket, bool isLast);

}  // namespace analytics_shaping

class AnalyticsSection final : public AdminConsoleSection {
    Q_OBJECT

public:
    explicit AnalyticsSection(AdminContext& context, QWidget* parent = nullptr);
    ~AnalyticsSection() override;

    void start() override;
    void headerAction() override;
    bool headerActionEnabled() const override { return !m_analyticsLoading; }

    AnalyticsRange range() const { return m_range; }
    void chooseRange(AnalyticsRange range);
    bool isLoading() const { return m_analyticsLoading; }
    bool isChartsLoading() const { return m_chartsLoading; }
    bool isCached(AnalyticsRange range) const;
    QList<AnalyticsTimeseriesRow> timeseries(AnalyticsRange range) const { return m_timeseries.value(int(range)); }
    QList<AnalyticsDurationBucket> generationBuckets(AnalyticsRange range) const { return m_generationBuckets.value(int(range)); }
    QList<AnalyticsDurationBucket> reviewBuckets(AnalyticsRange range) const { return m_reviewBuckets.value(int(range)); }

    // The loads' store steps: the totals and top events of every window together, and one window's
    // shaped charts.
    void storeSummaries(QHash<int, AnalyticsSummary> summaries, QHash<int, QList<AnalyticsCount>> topEvents);
    void storeCharts(AnalyticsRange range, QList<AnalyticsTimeseriesRow> series, QList<AnalyticsDurationBucket> generation,
                     QList<AnalyticsDurationBucket> review);

    QCoro::Task<> loadAnalytics();
    QCoro::Task<> loadChartsForRange(AnalyticsRange range, bool force = false);

protected:
    bool event(QEvent* event) override;

private:
    AnalyticsQueryService* service() const;
    void rebuild();
    QWidget* buildSummaryBlock(QWidget* parent) const;
    QWidget* buildChartBlock(QWidget* parent) const;
    QWidget* buildTopList(QWidget* parent) const;

    LifetimeToken m_lifetime;
    bool m_analyticsLoading = false;
    std::optional<QString> m_analyticsError;
    QHash<int, AnalyticsSummary> m_summaries;
    QHash<int, QList<AnalyticsCount>> m_topEvents;
    AnalyticsRange m_range = AnalyticsRange::week;
    bool m_chartsLoading = false;
    std::optional<QString> m_chartsError;
    QHash<int, QList<AnalyticsTimeseriesRow>> m_timeseries;
    QHash<int, QList<AnalyticsDurationBucket>> m_generationBuckets;
    QHash<int, QList<AnalyticsDurationBucket>> m_reviewBuckets;

    admin_widgets::ErrorLine* m_notConfigured;
    admin_widgets::ErrorLine* m_error;
    QProgressBar* m_progress;
    SegmentedButton* m_segments;
    QVBoxLayout* m_dynamic;
    QWidget* m_content = nullptr;
    bool m_rebuildPending = false;
};
