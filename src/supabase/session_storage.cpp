/*
 * Keeps the session bytes in memory, in a file or in the system keychain, behind one asynchronous
 * interface. The keychain store owns a file store and calls its synchronous methods directly:
 * reading and writing try the keychain first and turn to the file when that does not succeed,
 * while removal clears both. Each keychain operation prepares a job, runs it through runJob and
 * reads the result before the job's owner lets go of it.
 */
#include "supabase/session_storage.h"

#include "platform/files.h"
#include "platform/signal_wait.h"
#include "supabase/supabase_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <qt6keychain/keychain.h>

#include <chrono>

namespace {

// Both the mode given to a written session file and the measure of what is too wide when one is
// read.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kKeychainTimeout = std::chrono::seconds(5);

// Deletion waits for the event loop, because the coroutine may resume from within the job's own
// finished signal, when deleting the job at once would pull it from under its caller.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};
using JobPtr = std::unique_ptr<QKeychain::Job, JobDeleter>;

// Runs a prepared job; true when it finished without error within the time limit.
QCoro::Task<bool> runJob(QKeychain::Job* job) {
    // QtKeychain jobs delete themselves after finishing by default. JobPtr owns this one, and
    // load() still reads its data afterwards.
    job->setAutoDelete(false);
    job->start();
    const bool finished = co_await async::signalled(job, &QKeychain::Job::finished, kKeychainTimeout);
    // After a timeout the job's error says nothing yet, so it is consulted only once the job has
    // finished.
    co_return finished && job->error() == QKeychain::NoError;
}

}  // namespace

std::shared_ptr<SessionStorage> SessionStorage::createDefault() {
    QString fallback;
    try {
        fallback = files::appSupportPath(QString::fromUtf8("supabase_session.json"));
    } catch (const std::exception&) {
        // Without an application-support directory a session can still live in the keychain;
        // failed writes of the fallback then surface from save().
    }
    return std::make_shared<KeychainSessionStorage>(QString::fromUtf8("Tivorn"), QString::fromUtf8("supabase-session"), fallback);
}

QCoro::Task<std::optional<QByteArray>> MemorySessionStorage::load() {
    co_return std::optional<QByteArray>(m_bytes);  // a copy: co_return would move from the member
}

QCoro::Task<> MemorySessionStorage::save(QByteArray bytes) {
    m_bytes = std::move(bytes);
    co_return;
}

QCoro::Task<> MemorySessionStorage::remove() {
    m_bytes.reset();
    co_return;
}

FileSessionStorage::FileSessionStorage(QString path) : m_path(std::move(path)) {}

std::optional<QByteArray> FileSessionStorage::loadNow() {
    // An empty path means there is no file store: reading finds nothing, saveNow reports an error
    // and removeNow does nothing.
    if (m_path.isEmpty()) return std::nullopt;
    QFile file(m_path);
    if (!file.exists()) return std::nullopt;
    // Qt can report the current user's rights next to the owner's, so those bits are tolerated. A
    // 0644 file still has its group and other read bits left after the mask and is narrowed; a
    // 0600 file passes. If narrowing fails, the file is not read at all.
    if ((file.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0) {
        if (!file.setPermissions(kOwnerOnly)) return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

QString FileSessionStorage::saveNow(const QByteArray& bytes) {
    if (m_path.isEmpty()) return QString::fromUtf8("No location for the session file.");
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // before that leaves the previous session file as it was.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // Narrow the temporary file before any byte of the secret reaches it.
    if (!file.setPermissions(kOwnerOnly)) {
        file.cancelWriting();
        return QString::fromUtf8("Cannot restrict the session file's permissions.");
    }
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return file.errorString();
    }
    if (!file.commit()) return file.errorString();
    // Set again by path, now that the new file stands in its final place.
    QFile::setPermissions(m_path, kOwnerOnly);
    return {};
}

void FileSessionStorage::removeNow() {
    if (!m_path.isEmpty()) QFile::remove(m_path);
}

QCoro::Task<std::optional<QByteArray>> FileSessionStorage::load() {
    co_return loadNow();
}

QCoro::Task<> FileSessionStorage::save(QByteArray bytes) {
    const QString error = saveNow(bytes);
    if (!error.isEmpty()) throw SupabaseError(QString::fromUtf8("Unable to store the session: ") + error);
    co_return;
}

QCoro::Task<> FileSessionStorage::remove() {
    removeNow();
    co_return;
}

KeychainSessionStorage::KeychainSessionStorage(QString service, QString key, QString fallbackPath)
    : m_service(std::move(service)), m_key(std::move(key)), m_fallback(std::move(fallbackPath)) {}

QCoro::Task<std::optional<QByteArray>> KeychainSessionStorage::load() {
    JobPtr job(new QKeychain::ReadPasswordJob(m_service));
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(job.get());
    read->setKey(m_key);
    // Keeps QtKeychain from using its own plain-text store; the owner-only file is the one
    // fallback.
    read->setInsecureFallback(false);
    if (co_await runJob(read)) {
        const QByteArray bytes = read->binaryData();
        // An empty entry counts as none, so the file is still tried.
        if (!bytes.isEmpty()) co_return bytes;
    }
    co_return m_fallback.loadNow();
}

QCoro::Task<> KeychainSessionStorage::save(QByteArray bytes) {
    JobPtr job(new QKeychain::WritePasswordJob(m_service));
    auto* write = static_cast<QKeychain::WritePasswordJob*>(job.get());
    write->setKey(m_key);
    write->setInsecureFallback(false);
    write->setBinaryData(bytes);
    if (co_await runJob(write)) {
        // Only after the keychain has confirmed the write; otherwise the file could be the last
        // stored copy. Left in place, it could later hand an older session to load().
        m_fallback.removeNow();
        co_return;
    }
    const QString error = m_fallback.saveNow(bytes);
    if (!error.isEmpty()) throw SupabaseError(QString::fromUtf8("Unable to store the session: ") + error);
}

QCoro::Task<> KeychainSessionStorage::remove() {
    // The file goes before the first suspension, so it is already gone while the keychain job may
    // take up to its full time limit.
    m_fallback.removeNow();
    JobPtr job(new QKeychain::DeletePasswordJob(m_service));
    auto* del = static_cast<QKeychain::DeletePasswordJob*>(job.get());
    del->setKey(m_key);
    del->setInsecureFallback(false);
    // The result is ignored, since a missing entry also ends the job with an error.
    co_await runJob(del);
}
