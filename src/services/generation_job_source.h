#pragma once
// What application state needs of the backend job queue: the user's recent jobs, a live watch of
// one job, and cancelling one. The queue's client service implements it; tests use a fake.

#include "models/generation_job.h"
#include "platform/timestamp.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

// The live updates of one job. Updates are delivered from the event loop, never from inside
// watchJob(), so a listener that connects right after the call misses nothing. After a terminal
// update the watch delivers nothing more. Destroying the watch ends it.
class GenerationJobWatch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~GenerationJobWatch() override = default;

signals:
    void updated(const GenerationJobUpdate& update);
    // The stream broke; the text is the error's.
    void failed(const QString& error);
};

class GenerationJobSource {
public:
    // Most rows a list answers with.
    static constexpr int kListLimit = 30;

    virtual ~GenerationJobSource() = default;

    // The user's jobs with one of `statuses` (any status when empty), updated at or after
    // `updatedAfter` when given; newest first, at most kListLimit. Backend errors are thrown.
    virtual QCoro::Task<QList<GenerationJobUpdate>> fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                             std::optional<Timestamp> updatedAfter) = 0;
    // Starts watching a job through the realtime stream and polling.
    virtual std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) = 0;
    // The job's state after cancelling it, or none when the backend answers with nothing.
    virtual QCoro::Task<std::optional<GenerationJobUpdate>> cancelJob(QString jobId) = 0;
};
