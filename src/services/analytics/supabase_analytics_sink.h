#pragma once
// Inserts each batch of events into the analytics table, one insert request per batch.

#include "services/analytics/analytics_sink.h"

#include <QPointer>
#include <QString>

class SupabaseClient;

class SupabaseAnalyticsSink final : public AnalyticsSink {
public:
    SupabaseAnalyticsSink(SupabaseClient* client, QString table);

    // An empty batch sends nothing. A refusal with a client error (4xx other than 408 and 429)
    // fails with AnalyticsBatchRejected; network and server failures pass through as they are.
    QCoro::Task<> sendBatch(QList<AnalyticsEvent> events) override;

    QString table() const { return m_table; }

    // Whether a refusal with this HTTP status is final.
    static bool isFinalRefusal(int httpStatus);

private:
    QPointer<SupabaseClient> m_client;
    QString m_table;
};
