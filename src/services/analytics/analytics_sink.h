#pragma once
// Where the analytics service sends its batches.

#include "services/analytics/analytics_event.h"

#include <QList>

#include <QCoro/QCoroTask>

#include <stdexcept>

// A batch the receiving end refused for good (a client error such as a malformed row or a
// missing table). Sending it again would fail the same way, so the service drops it instead of
// holding back every later event behind it.
class AnalyticsBatchRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AnalyticsSink {
public:
    virtual ~AnalyticsSink() = default;
    // Completes when the batch was delivered. Fails with AnalyticsBatchRejected when the batch
    // can never be delivered, with any other exception when a later attempt may succeed.
    virtual QCoro::Task<> sendBatch(QList<AnalyticsEvent> events) = 0;
};
