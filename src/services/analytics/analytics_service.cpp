/*
 * Collects usage events in memory and delivers them in batches to a list of sinks. An event takes
 * on the current user, role and session when it is tracked, then waits in one queue until that is
 * long enough or a timer fires. A flush takes the whole queue and awaits the sinks one after
 * another, and a failed batch returns to the same queue, whose length is capped. Nothing is
 * recorded until setUserContext has supplied a user id.
 */
#include "services/analytics/analytics_service.h"

#include "platform/clock.h"
#include "platform/timers.h"

Q_LOGGING_CATEGORY(lcAnalytics, "tivorn.analytics")

AnalyticsService::AnalyticsService(std::vector<std::shared_ptr<AnalyticsSink>> sinks)
    : AnalyticsService(std::move(sinks), Seams{}) {}

// The cap is raised to at least one batch: with a cap of 10, trimming would hold the queue below
// 24 and the size trigger would never fire. m_ownRandom stays null when a generator is passed in,
// and must be initialised before m_random, which may point to it.
AnalyticsService::AnalyticsService(std::vector<std::shared_ptr<AnalyticsSink>> sinks, Seams seams)
    : m_sinks(std::move(sinks)),
      m_timers(seams.timers ? seams.timers : &Timers::system()),
      m_clock(seams.clock ? seams.clock : &Clock::system()),
      m_ownRandom(seams.random ? nullptr : std::make_unique<SeededRandom>()),
      m_random(seams.random ? seams.random : m_ownRandom.get()),
      m_maxQueued(qMax(seams.maxQueuedEvents, kBatchSize)) {}

AnalyticsService::~AnalyticsService() {
    // A flush still waiting on a sink sees its guard end and returns without touching the
    // destroyed members.
    m_life.end();
}

QString AnalyticsService::newSessionId() {
    // With the clock at 1500000 microseconds and a random draw of 42 the id is "1500000-42"; the
    // draw tells apart sessions opened at the same instant.
    return QString::number(m_clock->now().micros()) + QLatin1Char('-') + QString::number(m_random->nextUint32());
}

void AnalyticsService::trimQueue() {
    // The oldest events are at the front. With 5003 queued and a cap of 5000 the excess is 3, and
    // the first 3 go.
    const qsizetype excess = m_queue.size() - m_maxQueued;
    if (excess <= 0) return;
    m_queue.remove(0, excess);
    qCWarning(lcAnalytics) << "Analytics queue full; dropped the" << excess << "oldest events.";
}

void AnalyticsService::trackEvent(const QString& eventName, const Json& properties, const std::optional<QString>& screen,
                                  const std::optional<QString>& deckId, std::optional<qint64> durationMs,
                                  std::optional<bool> success) {
    if (m_sinks.empty() || !m_userId) return;
    // The context is copied now, so a later change of user or session leaves the events already
    // queued as they were.
    AnalyticsEvent event;
    event.eventName = eventName;
    event.userId = *m_userId;
    event.sessionId = m_sessionId;
    event.screen = screen;
    event.metadata = properties.is_object() ? properties : Json::object();
    event.role = m_roleName;
    event.isDemo = m_isDemo;
    event.durationMs = durationMs;
    event.success = success;
    event.deckId = deckId;
    m_queue.append(std::move(event));
    trimQueue();

    if (m_queue.size() >= kBatchSize) {
        detach(flush(), "analytics flush");
    } else if (!m_flushTimer) {
        // Set only when no timer is pending, so later events join the wait without extending it.
        m_flushTimer = m_timers->singleShot(kFlushDelay, [this] {
            m_flushTimer.reset();
            detach(flush(), "analytics flush");
        });
    }
}

QCoro::Task<> AnalyticsService::flush() {
    if (m_sinks.empty() || m_queue.isEmpty()) co_return;
    m_flushTimer.reset();
    // The queue is emptied before the first co_await, so a second flush meanwhile cannot take the
    // same events, and new ones gather in a fresh queue.
    const QList<AnalyticsEvent> batch = std::exchange(m_queue, {});
    const auto alive = m_life.guard();
    // The sinks stay alive for this flush even if the service goes away meanwhile.
    const auto sinks = m_sinks;
    for (const auto& sink : sinks) {
        bool failed = false;
        std::optional<QString> refusal;
        try {
            co_await sink->sendBatch(batch);
        } catch (const AnalyticsBatchRejected& e) {
            refusal = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
        }
        // The service may have been destroyed during the await, so this check must come before any
        // use of a member.
        if (!alive) co_return;
        if (refusal) {
            qCWarning(lcAnalytics).noquote() << "Analytics batch of" << batch.size() << "events refused, dropped:" << *refusal;
            // The refusal concerns this sink only; the next one still gets the batch.
            continue;
        }
        if (failed) {
            // The batch is older than anything queued during the await, so putting it in front
            // keeps the order that trimQueue relies on.
            m_queue = batch + m_queue;
            trimQueue();
            co_return;
        }
    }
}

void AnalyticsService::startSession(bool forceNew) {
    if (m_sinks.empty() || !m_userId) return;
    if (m_sessionId && !forceNew) return;
    // Set before the event is tracked, so "session_start" already carries the new id.
    m_sessionId = newSessionId();
    trackEvent(QStringLiteral("session_start"));
}

void AnalyticsService::endSession() {
    if (!m_sinks.empty() && m_userId && m_sessionId) {
        // Tracked before the id is cleared, so the event still belongs to the session it closes.
        trackEvent(QStringLiteral("session_end"));
        m_sessionId.reset();
        detach(flush(), "analytics flush");
        return;
    }
    m_sessionId.reset();
}

void AnalyticsService::setUserContext(bool isDemo, const std::optional<QString>& roleName,
                                      const std::optional<QString>& userId) {
    if (userId == m_userId && roleName == m_roleName && isDemo == m_isDemo) return;
    const bool userChanged = userId != m_userId;
    m_userId = userId;
    m_roleName = roleName;
    m_isDemo = isDemo;
    if (!m_userId) {
        endSession();
    } else if (userChanged) {
        // Forced, because a direct switch from one user to another can leave the former user's
        // session open. A change of role or demo flag alone keeps the session.
        startSession(true);
    }
}
