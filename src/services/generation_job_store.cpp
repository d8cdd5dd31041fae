/*
 * Keeps the last sync time and the announced job ids in memory and mirrors them to one JSON file.
 * load() fills the memory once, save() replaces both values and hands their encoded bytes to the
 * file writer, clear() empties the memory and deletes the file, and flush() repeats a failed
 * write. save() and clear() change the memory before they wait, so readers see the new values
 * while the file work is still under way. The store may be destroyed during such a wait, so the
 * code after it uses locals or checks the lifetime guard first.
 */
#include "services/generation_job_store.h"

#include "platform/files.h"
#include "platform/json.h"

#include <QFile>
#include <QFuture>
#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QSet>

#include <stdexcept>
#include <utility>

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
    // Set before the file is touched, so a second call returns at once even when the first could
    // not open the file. Load before the first save(): a first load afterwards would replace the
    // saved values with the file's.
    if (m_loaded) co_return;
    m_loaded = true;
    const QString path = resolvePath();
    if (!QFileInfo::exists(path)) co_return;
    const auto text = files::readAll(path);
    if (!text) {
        m_file.keepFlag()->store(true);
        m_readProblem = QStringLiteral("The job state file \"%1\" could not be opened. It is left untouched, and "
                                       "finished backend jobs may be announced again.")
                            .arg(path);
        co_return;
    }
    if (text->trimmed().isEmpty()) co_return;
    // The file holds no more than which finished jobs were announced: one that does not decode
    // is ignored, and the next sync writes it afresh.
    const Json parsed = json::parse(*text);
    if (parsed.is_discarded() || !parsed.is_object()) co_return;
    if (const auto at = json::text(json::at(parsed, "last_sync_at")); at && !at->isEmpty())
        m_lastSyncAt = Timestamp::parse(*at);
    const Json& ids = json::at(parsed, "notified_job_ids");
    if (ids.is_array()) {
        QStringList list;
        QSet<QString> seen;
        for (const Json& element : ids) {
            // An entry that gives no text is kept under the id "null", so several of them collapse
            // into one. Order is that of first appearance: ["a", "b", "a"] loads as a, b.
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
    // Lets a clear() that is still waiting notice that newer values have been taken.
    ++m_saves;
    const QString path = resolvePath();
    // encode() runs here, on the calling thread, while the capture is built; the writer gets
    // finished bytes and never reads the members.
    QFuture<QString> writing = m_file.write(path, [bytes = encode()] { return bytes; });
    // Only locals from here on: the store may be gone when the write reports.
    const QString error = co_await writing;
    if (!error.isEmpty()) throw std::runtime_error(saveFailure(path, error).toStdString());
}

QString GenerationJobStore::saveFailure(const QString& path, const QString& reason) {
    return QStringLiteral("Could not save the job state to \"%1\": %2").arg(path, reason);
}

QString GenerationJobStore::flush() {
    // A write failed only after a save, which resolved the path.
    const QString error = m_file.rewriteIfFailed(m_path, [this] { return encode(); });
    return error.isEmpty() ? QString() : saveFailure(m_path, error);
}

QCoro::Task<> GenerationJobStore::clear() {
    // Emptied at once; when the delete fails, the store holds again what the file still holds,
    // unless a save came in between.
    const std::optional<Timestamp> lastSyncBefore = std::exchange(m_lastSyncAt, std::nullopt);
    QStringList notifiedBefore = std::exchange(m_notifiedJobIds, QStringList());
    const quint64 saves = m_saves;
    const QString path = resolvePath();
    const auto guard = m_lifetime.guard();
    QFuture<bool> removing = m_file.remove(path);
    if (co_await removing) co_return;
    // The guard comes first because m_saves belongs to the store, which may be gone by now.
    if (guard && m_saves == saves) {
        m_lastSyncAt = lastSyncBefore;
        m_notifiedJobIds = std::move(notifiedBefore);
    }
    throw std::runtime_error(QStringLiteral("Could not delete \"%1\".").arg(path).toStdString());
}
