#pragma once
// Reads usage aggregates for the administration console through the four analytics procedures.
// Every window bound is sent as the caller gave it (no conversion to UTC).

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

class SupabaseClient;

struct AnalyticsSummary {
    qint64 totalEvents = 0;
    qint64 uniqueUsers = 0;
    qint64 sessions = 0;
    qint64 generationStarts = 0;
    qint64 generationCompletes = 0;
    qint64 reviewSessions = 0;
    qint64 downloads = 0;
    qint64 uploads = 0;

    static AnalyticsSummary fromJson(const Json& row);
    friend bool operator==(const AnalyticsSummary&, const AnalyticsSummary&) = default;
};

struct AnalyticsCount {
    QString eventName;
    qint64 total = 0;

    static AnalyticsCount fromJson(const Json& row);
    friend bool operator==(const AnalyticsCount&, const AnalyticsCount&) = default;
};

struct AnalyticsTimeseriesRow {
    Timestamp bucket;
    qint64 generationStarts = 0;
    qint64 generationCompletes = 0;
    qint64 reviewSessions = 0;
    qint64 downloads = 0;

    static AnalyticsTimeseriesRow fromJson(const Json& row);
    friend bool operator==(const AnalyticsTimeseriesRow&, const AnalyticsTimeseriesRow&) = default;
};

struct AnalyticsDurationBucket {
    qint64 index = 0;
    qint64 startMs = 0;
    qint64 endMs = 0;
    qint64 total = 0;

    static AnalyticsDurationBucket fromJson(const Json& row);
    friend bool operator==(const AnalyticsDurationBucket&, const AnalyticsDurationBucket&) = default;
};

class AnalyticsQueryService {
public:
    static constexpr int kTopEventsLimit = 6;
    static constexpr int kHistogramBuckets = 12;

    explicit AnalyticsQueryService(SupabaseClient* client);

    // The procedures' failures reach the caller unchanged.
    QCoro::Task<AnalyticsSummary> fetchSummary(Timestamp start, Timestamp end);
    QCoro::Task<QList<AnalyticsCount>> fetchTopEvents(Timestamp start, Timestamp end);
    // `bucketKey`: "hour", "day" or "week".
    QCoro::Task<QList<AnalyticsTimeseriesRow>> fetchTimeseries(Timestamp start, Timestamp end, QString bucketKey);
    QCoro::Task<QList<AnalyticsDurationBucket>> fetchDurationHistogram(Timestamp start, Timestamp end, QString eventKey,
                                                                       qint64 bucketMs);

    // The reply readers. A summary reply that is a non-empty list gives its first element, which
    // must be an object; an object is taken as it is; anything else gives all counts 0.
    static AnalyticsSummary readSummary(const Json& reply);
    // The objects of a list reply, in order; anything else gives an empty list.
    template <typename Row>
    static QList<Row> readRows(const Json& reply) {
        QList<Row> rows;
        if (!reply.is_array()) return rows;
        for (const Json& element : reply) {
            if (element.is_object()) rows.append(Row::fromJson(element));
        }
        return rows;
    }

private:
    Json window(const Timestamp& start, const Timestamp& end) const;
    SupabaseClient& client() const;

    QPointer<SupabaseClient> m_client;
};
