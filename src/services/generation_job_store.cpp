#include "services/generation_job_store.h"

#include "platform/files.h"
#include "platform/json.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <stdexcept>

GenerationJobStore::GenerationJobStore(QString filePath)
    : m_path(std::move(filePath)), m_resolved(!m_path.isEmpty()) {}

const QString& GenerationJobStore::resolvePath() {
    if (!m_resolved) {
        m_path = files::appSupportPath(kFileName);
        m_resolved = true;
    }
    return m_path;
}

QCoro::Task<> GenerationJobStore::load() {
    if (m_loaded) co_return;
    m_loaded = true;
    const QString path = resolvePath();
    if (!QFileInfo::exists(path)) co_return;
    const auto text = files::readAll(path);
    if (!text || text->trimmed().isEmpty()) co_return;
    const Json parsed = json::parse(*text);
    if (parsed.is_discarded() || !parsed.is_object()) co_return;
    if (const auto at = json::text(json::at(parsed, "last_sync_at")); at && !at->isEmpty())
        m_lastSyncAt = Timestamp::parse(*at);
    const Json& ids = json::at(parsed, "notified_job_ids");
    if (ids.is_array()) {
        QStringList list;
        QSet<QString> seen;
        for (const Json& element : ids) {
            const QString id = json::text(element).value_or(QStringLiteral("null"));
            if (!seen.contains(id)) {
                seen.insert(id);
                list.append(id);
            }
        }
        m_notifiedJobIds = list;
    }
}

QByteArray GenerationJobStore::encode() const {
    Json object = Json::object();
    object["version"] = 1;
    object["last_sync_at"] = m_lastSyncAt ? Json(m_lastSyncAt->toUtc().toIso()) : Json(nullptr);
    Json ids = Json::array();
    for (const QString& id : m_notifiedJobIds) ids.push_back(id);
    object["notified_job_ids"] = std::move(ids);
    return json::dump(object);
}

QCoro::Task<> GenerationJobStore::save(std::optional<Timestamp> lastSyncAt, QStringList notifiedJobIds) {
    m_lastSyncAt = lastSyncAt;
    m_notifiedJobIds.clear();
    QSet<QString> seen;
    for (const QString& id : notifiedJobIds) {
        if (seen.contains(id)) continue;
        seen.insert(id);
        m_notifiedJobIds.append(id);
    }
    const QString error = files::writeAtomic(resolvePath(), encode());
    if (!error.isEmpty())
        throw std::runtime_error(QStringLiteral("Could not save the job state: %1").arg(error).toStdString());
    co_return;
}

QCoro::Task<> GenerationJobStore::clear() {
    m_lastSyncAt.reset();
    m_notifiedJobIds.clear();
    const QString path = resolvePath();
    if (QFile::exists(path) && !QFile::remove(path))
        throw std::runtime_error(QStringLiteral("Could not delete \"%1\".").arg(path).toStdString());
    co_return;
}
