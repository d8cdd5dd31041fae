#pragma once
// Where the signed-in session survives a restart. The session holds a refresh token, a bearer
// secret, so the default store is the system keychain; where no keychain answers (headless
// machines, CI) a file readable by its owner only takes its place.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class SessionStorage {
public:
    virtual ~SessionStorage() = default;
    // The stored bytes, none when nothing is stored or the store cannot be read.
    virtual QCoro::Task<std::optional<QByteArray>> load() = 0;
    // Throws SupabaseError when the bytes could not be kept anywhere.
    virtual QCoro::Task<> save(QByteArray bytes) = 0;
    virtual QCoro::Task<> remove() = 0;

    // The keychain under the application's service name, with the owner-only file
    // "supabase_session.json" in the application-support directory as its fallback.
    static std::shared_ptr<SessionStorage> createDefault();
};

// Keeps nothing across processes: for clients that must not persist a session.
class MemorySessionStorage final : public SessionStorage {
public:
    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<> save(QByteArray bytes) override;
    QCoro::Task<> remove() override;

private:
    std::optional<QByteArray> m_bytes;
};

// A file with permissions 0600, replaced atomically; a file found with wider permissions is
// narrowed before it is read.
class FileSessionStorage final : public SessionStorage {
public:
    explicit FileSessionStorage(QString path);
    QString path() const { return m_path; }

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<> save(QByteArray bytes) override;
    QCoro::Task<> remove() override;

    // Synchronous forms of the three, also used by the keychain's fallback.
    std::optional<QByteArray> loadNow();
    // Empty on success, else why it failed.
    QString saveNow(const QByteArray& bytes);
    void removeNow();

private:
    QString m_path;
};

// QtKeychain first; when the keychain fails or does not answer in time the fallback file is
// used. A successful keychain write removes the fallback file so no copy stays behind in it.
class KeychainSessionStorage final : public SessionStorage {
public:
    KeychainSessionStorage(QString service, QString key, QString fallbackPath);

    QCoro::Task<std::optional<QByteArray>> load() override;
    QCoro::Task<> save(QByteArray bytes) override;
    QCoro::Task<> remove() override;

private:
    QString m_service;
    QString m_key;
    FileSessionStorage m_fallback;
};
