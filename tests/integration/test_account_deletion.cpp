// Deleting an account through AuthController against the local backend: the user's rows and
// stored files go, the session ends, signing in again fails, and another user keeps everything.
// Also the values the settings tab saves on the user record, read back by a fresh start.

#include "gateway_accounts.h"

#include "platform/json.h"
#include "services/api_config.h"
#include "state/auth_controller.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

#include <memory>

using testsupport::kAccountPassword;

// Signs users up, in and out of existence through the auth controller, against one gateway that
// serves the whole class, then checks the outcome behind the controller's back with direct SQL and
// a look at the files on disk. A case makes its accounts with signedUp and, for the deletion,
// fills them with seedUserData, which needs a signed-in user. Whatever names a user's data (ids,
// file paths) is collected before the account goes, because afterwards neither the session nor the
// database can supply it.
class TestAccountDeletion final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;
    // Raised by each sign-up to keep addresses distinct; deck ids read it without raising it.
    int m_serial = 0;

    // Keeps the address beside the session, so that a case can sign in again from another one. It
    // stays empty unless signedUp fills it.
    struct Session : testsupport::GatewaySession {
        QString email;
    };

    Session newSession() { return Session{testsupport::newGatewaySession(*m_gateway), {}}; }

    Session signedUp(const char* name) {
        Session s = newSession();
        s.email = QStringLiteral("%1-%2@example.test").arg(QLatin1String(name)).arg(++m_serial);
        QCoro::waitFor(s.auth->signUp(s.email, kAccountPassword));
        return s;
    }

    // A deck with one card and its image, a goal, a job and a topic decision: what a user leaves behind.
    QString seedUserData(Session& s, const char* tag) {
        const QString userId = s.auth->user()->id;
        // The tag has to differ between accounts. When two sign up before either is seeded, the
        // serial is 2 for both, giving deck-gone-2 and deck-stays-2.
        const QString deckId = QStringLiteral("deck-%1-%2").arg(QLatin1String(tag)).arg(m_serial);
        // The deck goes in first, as the card, the image path and the job all refer to its id.
        QCoro::waitFor(s.client->from(ApiConfig::supabaseDecksTable())
                           .insert(Json{{"id", deckId}, {"topic", "Mine"}, {"owner_id", userId}, {"visibility", "public"}})
                           .execute());
        QCoro::waitFor(s.client->from(ApiConfig::supabaseDeckCardsTable())
                           .insert(Json{{"deck_id", deckId}, {"card_id", "c1"}, {"question", "hola"}, {"answer", "hello"}})
                           .execute());
        QCoro::waitFor(s.client->storage(ApiConfig::supabaseImagesBucket())
                           .upload(QStringLiteral("decks/%1/card_c1.png").arg(deckId), QByteArray("png bytes"), QStringLiteral("image/png")));
        QCoro::waitFor(s.client->from(ApiConfig::supabaseUserGoalsTable()).insert(Json{{"user_id", userId}, {"goal_text", "Spanish"}}).execute());
        QCoro::waitFor(s.client->from(QStringLiteral("generation_jobs"))
                           .insert(Json{{"user_id", userId}, {"request", Json{{"deck_id", deckId}}}, {"deck_id", deckId}, {"job_type", "deck_preview"}})
                           .execute());
        // Written by SQL through the fixture instead of the user's client. A failure only warns
        // here, but leaves the account one short of the five rows the deletion case expects.
        const bool decided = m_gateway->exec(QStringLiteral("INSERT INTO public.topic_policy_decisions (topic, decision, user_id) VALUES ('x', 'allow', ?)"),
                                             {userId});
        if (!decided) qWarning("%s", qPrintable(m_gateway->error()));
        return deckId;
    }

    // Gives -1 when the query fails, so that a single count compared with 0 cannot pass on an
    // error.
    int count(const QString& sql, const QString& value) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        q.prepare(sql);
        q.addBindValue(value);
        if (!q.exec() || !q.next()) return -1;
        return q.value(0).toInt();
    }

    // Where the gateway keeps the bytes of a stored object (the file its row names).
    QString objectFile(const QString& name) {
        QSqlDatabase db = m_gateway->cluster().connect();
        QSqlQuery q(db);
        // A null version makes the whole suffix null, which coalesce turns into nothing: the file
        // name is then the bare id, otherwise id.version.
        q.prepare(QStringLiteral("SELECT id::text, id::text || coalesce('.' || version::text, '') FROM storage.objects WHERE name = ?"));
        q.addBindValue(name);
        // Without a row the path is empty, and no file exists under it, so the check made before
        // the deletion fails.
        if (!q.exec() || !q.next()) return {};
        const QString id = q.value(0).toString();
        // Objects are spread over folders named by the first two characters of their id: an id
        // starting with 3f lies in storage/objects/3f.
        return QDir(m_gateway->dataDir()).filePath(QStringLiteral("storage/objects/%1/%2").arg(id.left(2), q.value(1).toString()));
    }

    // Adds up the user's rows in five tables, the account itself among them. Cards are left out,
    // since they are found by deck and not by user.
    int rowsOf(const QString& userId) {
        int total = 0;
        for (const char* sql : {"SELECT count(*) FROM public.decks WHERE owner_id = ?", "SELECT count(*) FROM public.user_goals WHERE user_id = ?",
                                "SELECT count(*) FROM public.generation_jobs WHERE user_id = ?",
                                "SELECT count(*) FROM public.topic_policy_decisions WHERE user_id = ?",
                                "SELECT count(*) FROM auth.users WHERE id::text = ?"}) {
            total += count(QString::fromLatin1(sql), userId);
        }
        return total;
    }

private slots:
    void initTestCase() {
        ApiConfig::setValues({});
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        // The files of a deleted account go with it, not a day later.
        QVERIFY2(m_gateway->start({}, {QStringLiteral("freed_file_grace=0")}), qPrintable(m_gateway->error()));
    }

    void cleanupTestCase() { m_gateway.reset(); }

    void deletionRemovesRowsAndFilesAndEndsTheSession() {
        Session gone = signedUp("gone");
        Session stays = signedUp("stays");
        QVERIFY(gone.auth->user() && stays.auth->user());
        const QString goneId = gone.auth->user()->id;
        const QString staysId = stays.auth->user()->id;
        const QString goneDeck = seedUserData(gone, "gone");
        const QString staysDeck = seedUserData(stays, "stays");
        // The paths come from rows that the deletion removes, so they must be looked up now.
        const QString goneFile = objectFile(QStringLiteral("decks/%1/card_c1.png").arg(goneDeck));
        const QString staysFile = objectFile(QStringLiteral("decks/%1/card_c1.png").arg(staysDeck));
        QVERIFY(QFileInfo::exists(goneFile));
        QVERIFY(QFileInfo::exists(staysFile));
        // One deck, goal, job and topic decision, plus the account. This shows that the later 0
        // comes from the deletion and not from failed seeding.
        QCOMPARE(rowsOf(goneId), 5);

        const std::optional<QString> failure = QCoro::waitFor(gone.auth->deleteAccount());
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        QVERIFY(!gone.auth->user());
        QVERIFY(!gone.auth->isLoading());

        QCOMPARE(rowsOf(goneId), 0);
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM public.deck_cards WHERE deck_id = ?"), goneDeck), 0);
        // Only %1 is replaced; the last % stays as the LIKE wildcard, as in decks/deck-gone-2/%.
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM storage.objects WHERE name LIKE ?"), QStringLiteral("decks/%1/%").arg(goneDeck)), 0);
        // Checked at once, without waiting, which relies on the grace of 0 set in initTestCase.
        QVERIFY(!QFileInfo::exists(goneFile));

        // Signing in with the old address now fails.
        Session again = newSession();
        QCoro::waitFor(again.auth->signInWithPassword(gone.email, kAccountPassword));
        QVERIFY(!again.auth->user());
        // The message tells a refused sign-in from one that merely left no user.
        QVERIFY(again.auth->errorMessage().has_value());

        // The other user keeps everything and can still sign in.
        QCOMPARE(rowsOf(staysId), 5);
        QVERIFY(QFileInfo::exists(staysFile));
        Session back = newSession();
        QCoro::waitFor(back.auth->signInWithPassword(stays.email, kAccountPassword));
        // Retries while events are processed, so a user set shortly after the task ends still
        // counts.
        QTRY_VERIFY(back.auth->user().has_value());
    }

    // What the settings tab stores on the user record is what a later start shows.
    void savedPreferencesSurviveARestart() {
        Session first = signedUp("prefs");
        QCOMPARE(QCoro::waitFor(first.auth->setBackendGenerationPreference(true)), std::optional<QString>());
        QVERIFY(first.auth->user()->prefersBackendGeneration);

        // The preference is read through a separate session with its own sign-in, not from the
        // controller that saved it.
        Session later = newSession();
        QCoro::waitFor(later.auth->signInWithPassword(first.email, kAccountPassword));
        QTRY_VERIFY(later.auth->user().has_value());
        QVERIFY(later.auth->user()->prefersBackendGeneration);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAccountDeletion)
#include "test_account_deletion.moc"
