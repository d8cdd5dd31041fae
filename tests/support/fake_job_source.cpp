/*
 * Answers fetches and cancels from canned values and hands out watches that stay silent until a
 * test calls deliver() or fail(). The caller owns the watch; this side keeps a guarded pointer by
 * job id, which turns null when the watch is destroyed.
 */
#include "fake_job_source.h"

#include "platform/signal_wait.h"

#include <QCoreApplication>
#include <QEvent>

#include <stdexcept>

QCoro::Task<QList<GenerationJobUpdate>> FakeJobSource::fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                                 std::optional<Timestamp> updatedAfter) {
    // Recorded before any waiting, so a test can see a held fetch arrive.
    fetchCalls.append(FetchCall{statuses, userId, updatedAfter});
    // A source gone while the fetch waited (the test ended) answers nothing.
    if (holdFetches) {
        const bool released = co_await async::signalled(this, &FakeJobSource::released);
        if (!released) co_return {};
    }
    // Read after the wait, so an error or job list set while a fetch is held still counts.
    if (fetchError) throw std::runtime_error(fetchError->toStdString());
    // Copies: QCoro moves from an lvalue handed to co_return.
    co_return QList<GenerationJobUpdate>(statuses.contains(GenerationJobStatus::Queued) ? activeJobs : finishedJobs);
}

std::unique_ptr<GenerationJobWatch> FakeJobSource::watchJob(const QString& jobId) {
    watchCalls.append(jobId);
    auto watch = std::make_unique<GenerationJobWatch>();
    // A second watch of the same job takes the first one's place here, and updates then reach only
    // the newer one.
    m_watches.insert(jobId, watch.get());
    return watch;
}

QCoro::Task<std::optional<GenerationJobUpdate>> FakeJobSource::cancelJob(QString jobId) {
    cancelCalls.append(jobId);
    if (cancelError) throw std::runtime_error(cancelError->toStdString());
    co_return std::optional<GenerationJobUpdate>(cancelAnswer);
}

bool FakeJobSource::isWatching(const QString& jobId) const { return !m_watches.value(jobId).isNull(); }

void FakeJobSource::deliver(const GenerationJobUpdate& update) {
    if (auto watch = m_watches.value(update.id)) emit watch->updated(update);
}

void FakeJobSource::fail(const QString& jobId, const QString& error) {
    if (auto watch = m_watches.value(jobId)) emit watch->failed(error);
}

// Without a running event loop a watch given to deleteLater() would stay alive, and isWatching()
// would still say true.
void FakeJobSource::settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

GenerationJobUpdate jobUpdate(const QString& id, GenerationJobStatus status, std::optional<QString> resultDeckId,
                              std::optional<QString> jobType, std::optional<QString> topic) {
    GenerationJobUpdate update;
    update.id = id;
    update.status = status;
    update.resultDeckId = std::move(resultDeckId);
    update.jobType = std::move(jobType);
    update.topic = std::move(topic);
    return update;
}
