#pragma once
// "generation_jobs_state.json": when the backend jobs were last looked at and which finished
// jobs have already been announced on this device.

#include "platform/async.h"
#include "platform/file_writer.h"
#include "platform/timestamp.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

class GenerationJobStore {
public:
    static inline const QString kFileName = QStringLiteral("generation_jobs_state.json");

    // An empty path stands for kFileName in the application-support directory, located on the
    // first file access.
    explicit GenerationJobStore(QString filePath = {});
    virtual ~GenerationJobStore() = default;
    GenerationJobStore(const GenerationJobStore&) = delete;
    GenerationJobStore& operator=(const GenerationJobStore&) = delete;

    // Reads the file once; a missing or blank file, or one that does not decode as a job-state
    // object, leaves the store empty. A file that cannot be opened is told (see readProblem()) and
    // left untouched.
    virtual QCoro::Task<> load();
    // Takes the values, then writes the file on a worker thread. Throws std::runtime_error with
    // the reason when the write fails; the values stay taken.
    virtual QCoro::Task<> save(std::optional<Timestamp> lastSyncAt, QStringList notifiedJobIds);
    virtual QCoro::Task<> clear();
    // Waits for the writes under way; when the latest of them failed, writes once more on the
    // calling thread (when the application quits). The error text, empty when all is written.
    QString flush();

    // Why the file found could not be opened, in words for the user; empty when it was fine.
    QString readProblem() const { return m_readProblem; }

    std::optional<Timestamp> lastSyncAt() const { return m_lastSyncAt; }
    // Oldest first, without repeats.
    QStringList notifiedJobIds() const { return m_notifiedJobIds; }

    // {"version": 1, "last_sync_at": ISO-8601 in UTC or null, "notified_job_ids": [...]}.
    QByteArray encode() const;

private:
    const QString& resolvePath();
    static QString saveFailure(const QString& path, const QString& reason);

    QString m_path;
    bool m_resolved = false;
    bool m_loaded = false;
    quint64 m_saves = 0;
    std::optional<Timestamp> m_lastSyncAt;
    QStringList m_notifiedJobIds;
    QString m_readProblem;
    LifetimeToken m_lifetime;
    SerialFileWriter m_file;
};
