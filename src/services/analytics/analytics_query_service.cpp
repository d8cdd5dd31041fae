/*
 * Asks the backend's analytics procedures for usage figures over a time window and turns the
 * replies into plain structs. Each fetch starts from the shared window arguments, adds its own
 * keys where it has some, awaits the call on the checked client and hands the reply to a reader.
 * Unreadable figures become 0, while errors from the client go on to the caller. No result is kept
 * between calls.
 */
#include "services/analytics/analytics_query_service.h"

#include "supabase/supabase_client.h"

#include <stdexcept>

namespace {

// A value that cannot be read as an integer counts as 0, so a row with gaps still gives a usable
// struct.
qint64 count(const Json& row, const char* key) { return json::integer(json::at(row, key)).value_or(0); }

}  // namespace

AnalyticsSummary AnalyticsSummary::fromJson(const Json& row) {
    AnalyticsSummary s;
    s.totalEvents = count(row, "total_events");
    s.uniqueUsers = count(row, "unique_users");
    s.sessions = count(row, "sessions");
    s.generationStarts = count(row, "generation_starts");
    s.generationCompletes = count(row, "generation_completes");
    s.reviewSessions = count(row, "review_sessions");
    s.downloads = count(row, "downloads");
    s.uploads = count(row, "uploads");
    return s;
}

AnalyticsCount AnalyticsCount::fromJson(const Json& row) {
    AnalyticsCount c;
    // A row without a readable name is kept under "Unknown", so its total is not lost from the
    // list.
    c.eventName = json::text(json::at(row, "event_name")).value_or(QStringLiteral("Unknown"));
    c.total = count(row, "total");
    return c;
}

AnalyticsTimeseriesRow AnalyticsTimeseriesRow::fromJson(const Json& row) {
    AnalyticsTimeseriesRow r;
    const Json& bucket = json::at(row, "bucket");
    std::optional<Timestamp> parsed;
    // get_ref demands a string, so the type is checked first. A bucket that is no string or does
    // not parse falls back to time 0 below, and the row keeps its counts.
    if (bucket.is_string()) parsed = Timestamp::parse(QString::fromStdString(bucket.get_ref<const std::string&>()));
    r.bucket = parsed.value_or(Timestamp::fromMicros(0, false));
    r.generationStarts = count(row, "generation_starts");
    r.generationCompletes = count(row, "generation_completes");
    r.reviewSessions = count(row, "review_sessions");
    r.downloads = count(row, "downloads");
    return r;
}

// The bounds are taken from the reply as they are, not computed from the index.
AnalyticsDurationBucket AnalyticsDurationBucket::fromJson(const Json& row) {
    AnalyticsDurationBucket b;
    b.index = count(row, "bucket_index");
    b.startMs = count(row, "bucket_start_ms");
    b.endMs = count(row, "bucket_end_ms");
    b.total = count(row, "total");
    return b;
}

AnalyticsQueryService::AnalyticsQueryService(SupabaseClient* client) : m_client(client) {}

// Checked at each use, because the guarded pointer turns null when the client is destroyed. The
// fetches call it inside their coroutines, so its exception reaches the caller at the co_await.
SupabaseClient& AnalyticsQueryService::client() const {
    if (!m_client) throw std::runtime_error("Supabase is not configured.");
    return *m_client;
}

Json AnalyticsQueryService::window(const Timestamp& start, const Timestamp& end) const {
    Json args = Json::object();
    args["start_ts"] = start.toIso();
    args["end_ts"] = end.toIso();
    return args;
}

// For example, [{"total_events": 5}] gives 5 events and 0 for the other counts, [] gives all
// zeros, and [7] throws. An empty reply thus reads as no usage, while a list of the wrong shape is
// reported as an error.
AnalyticsSummary AnalyticsQueryService::readSummary(const Json& reply) {
    if (reply.is_array() && !reply.empty()) {
        const Json& first = reply.front();
        if (!first.is_object()) throw std::runtime_error("The analytics summary reply is not a row.");
        return AnalyticsSummary::fromJson(first);
    }
    if (reply.is_object()) return AnalyticsSummary::fromJson(reply);
    return {};
}

QCoro::Task<AnalyticsSummary> AnalyticsQueryService::fetchSummary(Timestamp start, Timestamp end) {
    const Json reply = co_await client().rpc(QStringLiteral("analytics_summary"), window(start, end));
    co_return readSummary(reply);
}

QCoro::Task<QList<AnalyticsCount>> AnalyticsQueryService::fetchTopEvents(Timestamp start, Timestamp end) {
    Json args = window(start, end);
    // The limit of 6 is only sent along as an argument; readRows keeps every object it receives,
    // even from a longer reply.
    args["limit_count"] = kTopEventsLimit;
    const Json reply = co_await client().rpc(QStringLiteral("analytics_top_events"), args);
    co_return readRows<AnalyticsCount>(reply);
}

QCoro::Task<QList<AnalyticsTimeseriesRow>> AnalyticsQueryService::fetchTimeseries(Timestamp start, Timestamp end,
                                                                                  QString bucketKey) {
    Json args = window(start, end);
    args["bucket_key"] = bucketKey;
    const Json reply = co_await client().rpc(QStringLiteral("analytics_timeseries"), args);
    co_return readRows<AnalyticsTimeseriesRow>(reply);
}

QCoro::Task<QList<AnalyticsDurationBucket>> AnalyticsQueryService::fetchDurationHistogram(Timestamp start, Timestamp end,
                                                                                          QString eventKey,
                                                                                          qint64 bucketMs) {
    Json args = window(start, end);
    args["event_key"] = eventKey;
    args["bucket_ms"] = bucketMs;
    // The width and the number of buckets together set the range: 12 buckets of 5000 ms would
    // cover 60 seconds.
    args["max_buckets"] = kHistogramBuckets;
    const Json reply = co_await client().rpc(QStringLiteral("analytics_duration_histogram"), args);
    co_return readRows<AnalyticsDurationBucket>(reply);
}
