#pragma once
// "generation_jobs_state.json": when the backend jobs were last looked at and which finished
// jobs have already been announced on this device.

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

    // Reads the file once; a missing, blank or unreadable file leaves the store empty.
    virtual QCoro::Task<> load();
    // Takes the values, then writes the file. Throws std::runtime_error with the reason when the
    // write fails; the values stay taken.
    virtual QCoro::Task<> save(std::optional<Timestamp> lastSyncAt, QStringList notifiedJobIds);
    virtual QCoro::Task<> clear();

    std::optional<Timestamp> lastSyncAt() const { return m_lastSyncAt; }
    // Oldest first, without repeats.
    QStringList notifiedJobIds() const { return m_notifiedJobIds; }

    // {"version": 1, "last_sync_at": ISO-8601 in UTC or null, "notified_job_ids": [...]}.
    QByteArray encode() const;

private:
    const QString& resolvePath();

    QString m_path;
    bool m_resolved = false;
    bool m_loaded = false;
    std::optional<Timestamp> m_lastSyncAt;
    QStringList m_notifiedJobIds;
};
