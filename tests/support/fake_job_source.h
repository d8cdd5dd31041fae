#pragma once
// A scripted backend job queue: canned job lists, watches the test drives by hand, and a
// recorded cancel.

#include "services/generation_job_source.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <optional>

class FakeJobSource final : public QObject, public GenerationJobSource {
    Q_OBJECT
public:
    struct FetchCall {
        QList<GenerationJobStatus> statuses;
        QString userId;
        std::optional<Timestamp> updatedAfter;
    };

    // What fetchJobs answers for the unfinished statuses and for the finished ones.
    QList<GenerationJobUpdate> activeJobs;
    QList<GenerationJobUpdate> finishedJobs;
    std::optional<QString> fetchError;  // thrown by every fetch when set
    bool holdFetches = false;           // fetches wait for release()
    QList<FetchCall> fetchCalls;

    std::optional<GenerationJobUpdate> cancelAnswer;
    std::optional<QString> cancelError;
    QStringList cancelCalls;

    QStringList watchCalls;

    QCoro::Task<QList<GenerationJobUpdate>> fetchJobs(QList<GenerationJobStatus> statuses, QString userId,
                                                     std::optional<Timestamp> updatedAfter) override;
    std::unique_ptr<GenerationJobWatch> watchJob(const QString& jobId) override;
    QCoro::Task<std::optional<GenerationJobUpdate>> cancelJob(QString jobId) override;

    // Whether a watch of the job is still alive (run pending deletions first: see settle()).
    bool isWatching(const QString& jobId) const;
    // Delivers an update or a stream error to the live watch of the job, if any.
    void deliver(const GenerationJobUpdate& update);
    void fail(const QString& jobId, const QString& error);
    // Lets held fetches go on.
    void release() { emit released(); }
    // Runs the deletions queued with deleteLater().
    static void settle();

signals:
    void released();

private:
    QHash<QString, QPointer<GenerationJobWatch>> m_watches;
};

// Handy constructors for test updates.
GenerationJobUpdate jobUpdate(const QString& id, GenerationJobStatus status,
                              std::optional<QString> resultDeckId = std::nullopt,
                              std::optional<QString> jobType = std::nullopt, std::optional<QString> topic = std::nullopt);
