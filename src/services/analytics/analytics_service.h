#pragma once
// Records usage events for the whole process: stamps each with the signed-in user, role, demo
// flag and the current usage session, queues it and sends the queue in batches to its sinks (at
// 24 queued events, or 6 seconds after the first event of a batch).

#include "platform/async.h"
#include "services/analytics/analytics_event.h"
#include "services/analytics/analytics_sink.h"

#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class Clock;
class RandomSource;
class TimerHandle;
class Timers;

Q_DECLARE_LOGGING_CATEGORY(lcAnalytics)

class AnalyticsService final {
public:
    static constexpr std::chrono::milliseconds kFlushDelay{6000};
    static constexpr int kBatchSize = 24;
    // While the backend keeps failing the queue grows; past this many events the oldest go.
    static constexpr int kMaxQueuedEvents = 5000;

    struct Seams {
        Timers* timers = nullptr;         // none: the system timers
        const Clock* clock = nullptr;     // none: the system clock
        RandomSource* random = nullptr;   // none: a generator of the service's own
        int maxQueuedEvents = kMaxQueuedEvents;
    };

    // With no sink nothing is ever recorded or sent.
    explicit AnalyticsService(std::vector<std::shared_ptr<AnalyticsSink>> sinks);
    AnalyticsService(std::vector<std::shared_ptr<AnalyticsSink>> sinks, Seams seams);
    ~AnalyticsService();
    AnalyticsService(const AnalyticsService&) = delete;
    AnalyticsService& operator=(const AnalyticsService&) = delete;

    // Queues one event of the signed-in user; without a sink or a user it is dropped.
    void trackEvent(const QString& eventName, const Json& properties = Json::object(),
                    const std::optional<QString>& screen = std::nullopt, const std::optional<QString>& deckId = std::nullopt,
                    std::optional<qint64> durationMs = std::nullopt, std::optional<bool> success = std::nullopt);
    // Sends everything queued as one batch to each sink in turn. A sink that fails puts the whole
    // batch back in front of the queue (it goes out with the next flush); a batch a sink refuses
    // for good is dropped with a log line. Never fails.
    QCoro::Task<> flush();
    // Opens a usage session ("session_start") when signed in and none is open, or always with
    // `forceNew`.
    void startSession(bool forceNew = false);
    // Closes the open session with "session_end" and sends the queue without waiting.
    void endSession();
    void setUserContext(bool isDemo, const std::optional<QString>& roleName, const std::optional<QString>& userId);

    QList<AnalyticsEvent> queuedEvents() const { return m_queue; }
    std::optional<QString> sessionId() const { return m_sessionId; }
    std::optional<QString> userId() const { return m_userId; }
    bool hasPendingFlush() const { return m_flushTimer != nullptr; }

private:
    QString newSessionId();
    void trimQueue();

    std::vector<std::shared_ptr<AnalyticsSink>> m_sinks;
    Timers* m_timers;
    const Clock* m_clock;
    std::unique_ptr<RandomSource> m_ownRandom;
    RandomSource* m_random;
    int m_maxQueued;
    QList<AnalyticsEvent> m_queue;
    std::unique_ptr<TimerHandle> m_flushTimer;
    std::optional<QString> m_userId;
    std::optional<QString> m_roleName;
    bool m_isDemo = false;
    std::optional<QString> m_sessionId;
    LifetimeToken m_life;
};
