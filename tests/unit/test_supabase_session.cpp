// The signed-in session's forms and its owner-only file.

#include "supabase/auth_session.h"
#include "supabase/session_storage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

namespace {
// QCoro 0.8's waitFor() never returns for a task that failed before its first suspension, so
// failures are caught inside a coroutine of our own.
QCoro::Task<QString> saveError(FileSessionStorage* storage, QByteArray bytes) {
    try {
        co_await storage->save(bytes);
    } catch (const std::exception& e) {
        // The error text becomes the task's value, so waitFor sees a task that ends normally.
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

// Qt reports the owner's rights and the running user's rights as separate flags. A file we own
// carries both, so an exact compare needs both.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
}

class TestSupabaseSession final : public QObject {
    Q_OBJECT

private slots:
    void tokenReply() {
        const Json reply = json::parse(QByteArray(
            R"({"access_token":"a","token_type":"bearer","expires_in":3600,"refresh_token":"r","user":{"id":"u1","email":"x@y.z","phone":"","user_metadata":{"balance_tokens":5},"app_metadata":"bad"}})"));
        const auto s = AuthSession::fromTokenReply(reply, 1000);
        QVERIFY(s);
        // 1000 + 3600 = 4600: the lifetime is turned into an absolute time, counted from the now
        // passed in.
        QCOMPARE(s->expiresAt, 4600);
        QCOMPARE(s->userId(), QStringLiteral("u1"));
        QCOMPARE(s->email(), QStringLiteral("x@y.z"));
        QCOMPARE(json::integer(json::at(s->userMetadata(), "balance_tokens")).value_or(0), 5);
        // app_metadata came as text; it reads as an empty object and doesn't spoil the session.
        QCOMPARE(json::dumpText(s->appMetadata()), QStringLiteral("{}"));

        Json withExpiry = reply;
        // An expires_at from the server wins over the computed 4600.
        withExpiry["expires_at"] = 9999;
        QCOMPARE(AuthSession::fromTokenReply(withExpiry, 1000)->expiresAt, 9999);
        // A sign-up that waits for e-mail confirmation answers with the user alone.
        QVERIFY(!AuthSession::fromTokenReply(json::at(reply, "user"), 1000));
        Json noRefresh = reply;
        // An access token alone is refused, since the session couldn't be renewed once it ran out.
        noRefresh.erase("refresh_token");
        QVERIFY(!AuthSession::fromTokenReply(noRefresh, 1000));

        // The stored form keeps the absolute expiry, because fromStored is given no clock to work
        // it out again.
        const auto stored = AuthSession::fromStored(s->toStored());
        QVERIFY(stored);
        QCOMPARE(stored->refreshToken, QStringLiteral("r"));
        QCOMPARE(stored->expiresAt, 4600);
        QCOMPARE(json::dumpText(stored->user), json::dumpText(s->user));
        QVERIFY(!AuthSession::fromStored(Json::object()));
    }

    void sessionFileIsOwnerOnly() {
        QTemporaryDir dir;
        // The folder sub doesn't exist yet, so save has to create it.
        const QString path = dir.filePath(QStringLiteral("sub/session.json"));
        FileSessionStorage storage(path);
        // A missing file means no stored session, not an error.
        QVERIFY(!QCoro::waitFor(storage.load()));
        QCoro::waitFor(storage.save(QByteArray("secret-1")));
        QCOMPARE(QFile(path).permissions(), kOwnerOnly);
        QCOMPARE(QCoro::waitFor(storage.load()).value_or(QByteArray()), QByteArray("secret-1"));

        // Replacing keeps the narrow permissions; a file widened by someone else is narrowed
        // before it is read.
        QCoro::waitFor(storage.save(QByteArray("secret-2")));
        QCOMPARE(QFile(path).permissions(), kOwnerOnly);
        // Widens the file to 0644; the load that follows must return the bytes and also set the
        // mode back.
        QVERIFY(QFile::setPermissions(path, kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        QCOMPARE(QCoro::waitFor(storage.load()).value_or(QByteArray()), QByteArray("secret-2"));
        QCOMPARE(QFile(path).permissions(), kOwnerOnly);

        QCoro::waitFor(storage.remove());
        QVERIFY(!QFile::exists(path));
    }

    void unwritableLocationFails() {
        QTemporaryDir dir;
        // A plain file sits where the path needs a folder. That blocks every user, root included,
        // which removed write rights wouldn't.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        FileSessionStorage storage(dir.filePath(QStringLiteral("file/session.json")));
        // Only our prefix is compared, as the system's reason after it can vary.
        QVERIFY(QCoro::waitFor(saveError(&storage, QByteArray("x"))).startsWith(QStringLiteral("Unable to store the session: ")));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSupabaseSession)
#include "test_supabase_session.moc"
