// The backend client against the local gateway: sign-up and sign-in, refusals with the server's
// code and message, a session that survives a new client object, silent refresh of an expired
// access token, the PostgREST subset, remote procedures, and filter values that must match
// exactly the rows they name.

#include "gateway_fixture.h"

#include "platform/clock.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"
#include "supabase/supabase_functions.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <qcoro/qcorotask.h>

#include <ctime>

namespace {

// QCoro 0.8's waitFor() does not return for a task that fails before it first suspends, so
// every task is awaited inside a coroutine that catches, and the failure rethrown here.
template <typename T>
struct Outcome {
    // After capture() or captureVoid() has run, exactly one of the two fields is set: the value on
    // success, the error on any exception. The readers below test the error first and rely on this
    // when they dereference the value.
    std::optional<T> value;
    std::exception_ptr error;
};

// The task is taken by value, so this coroutine's own frame keeps it alive while it is suspended.
// Because every exception ends up in the outcome, the coroutine itself always finishes normally
// and waitFor() has something to return.
template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> o;
    try {
        o.value = co_await std::move(task);
    } catch (...) {
        o.error = std::current_exception();
    }
    co_return o;
}

// A task without a result has nothing to put in an optional, so true stands in for "finished". The
// bool is never read; awaitVoid() looks only at the error.
QCoro::Task<Outcome<bool>> captureVoid(QCoro::Task<> task) {
    Outcome<bool> o;
    try {
        co_await std::move(task);
        o.value = true;
    } catch (...) {
        o.error = std::current_exception();
    }
    co_return o;
}

// Runs a task to its end from ordinary, non-coroutine test code. The rethrow happens here, outside
// any coroutine, so an unexpected failure reaches the test as a normal exception. With no error
// set, the value is present and can be moved out.
template <typename T>
T await(QCoro::Task<T> task) {
    Outcome<T> o = QCoro::waitFor(capture(std::move(task)));
    if (o.error) std::rethrow_exception(o.error);
    return std::move(*o.value);
}

void awaitVoid(QCoro::Task<> task) {
    Outcome<bool> o = QCoro::waitFor(captureVoid(std::move(task)));
    if (o.error) std::rethrow_exception(o.error);
}

// Turns an expected failure into a value: E is named by the caller and T follows from the task.
// The result is empty both when the task succeeds and when it throws some other type, so one
// QVERIFY on it checks that the call failed and that it failed with the right error class.
template <typename E, typename T>
std::optional<E> failure(QCoro::Task<T> task) {
    Outcome<T> o = QCoro::waitFor(capture(std::move(task)));
    if (!o.error) return std::nullopt;
    try {
        std::rethrow_exception(o.error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

QString dump(const Json& j) {
    return json::dumpText(j);
}

// Keeps one entry per row in the order of the reply. A row without a readable label gives an empty
// string instead of being dropped, so it still shows up as a mismatch in a comparison.
QStringList labels(const Json& rows) {
    QStringList out;
    for (const Json& r : rows) out.append(json::text(json::at(r, "label")).value_or(QString()));
    return out;
}

// Token segments use the URL alphabet ('-' and '_' for '+' and '/') without trailing '='. The same
// form is needed for both the claims and the signature.
QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

// Qt Test runs the private slots in order, between initTestCase() and cleanupTestCase(). They
// share one gateway, and rows written by one test are not cleared before the next; each test signs
// up its own account, and the exact row lists expected below depend on an account seeing only its
// own rows.
class TestSupabaseClient final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QTemporaryDir m_dir;
    // Counts the addresses handed out, so that no two accounts in a run share one.
    int m_users = 0;

    // Each call without a storage argument builds a fresh in-memory store, so clients share a
    // session only when a test passes them the same storage. Automatic refresh is off so that a
    // timer cannot add events to the ones the tests count. The test object is the parent and
    // deletes whatever a test has not deleted itself.
    SupabaseClient* newClient(std::shared_ptr<SessionStorage> storage = std::make_shared<MemorySessionStorage>(), const Clock* clock = nullptr) {
        SupabaseClientOptions options;
        options.sessionStorage = std::move(storage);
        options.clock = clock;
        options.autoRefreshToken = false;
        return new SupabaseClient(m_gateway.url(), m_gateway.anonKey(), options, this);
    }

    QString newEmail() {
        return QStringLiteral("user%1.%2@example.test").arg(++m_users).arg(QCoreApplication::applicationPid());
    }

    // A signed-in client with a fresh account.
    SupabaseClient* signedInClient(std::shared_ptr<SessionStorage> storage = std::make_shared<MemorySessionStorage>()) {
        // The storage is handed on before sign-up, so the new session is saved there and a later
        // client can restore it. A missing session ends the run through qFatal, since QVERIFY
        // returns without a value and cannot be used in a function that returns a pointer.
        SupabaseClient* c = newClient(std::move(storage));
        const auto session = await(c->auth().signUp(newEmail(), QStringLiteral("secret-pass"), Json{{"role", "free"}}, QStringLiteral("tivorn://auth")));
        if (!session) qFatal("sign-up gave no session");
        return c;
    }

    // An access token for the same user and session that the server reads as expired.
    QByteArray expiredToken(const QString& accessToken) {
        // A token is header.claims.signature. Only the claims are changed; the header is reused as
        // it stands, which fits only a token signed with HMAC-SHA256.
        const QList<QByteArray> parts = accessToken.toUtf8().split('.');
        Json claims = json::parse(QByteArray::fromBase64(parts.value(1), QByteArray::Base64UrlEncoding));
        // Two minutes in the past: at 1,000,000 seconds the claim becomes 999,880. All other
        // claims stay, so the token still names the same user and session.
        claims["exp"] = qint64(std::time(nullptr)) - 120;
        const QByteArray signingInput = parts.value(0) + '.' + base64Url(json::dump(claims));
        // The signature covers the encoded header and claims, so the changed claims need a new one
        // made with the gateway's own secret. Otherwise the server would refuse the token as
        // forged rather than as expired.
        const QByteArray mac = QMessageAuthenticationCode::hash(signingInput, m_gateway.jwtSecret().toUtf8(), QCryptographicHash::Sha256);
        return signingInput + '.' + base64Url(mac);
    }

private slots:
    // When this fails, Qt Test runs none of the tests, so they may all take a running gateway for
    // granted.
    void initTestCase() { QVERIFY2(m_gateway.start({QStringLiteral(TIVORN_CLIENT_FIXTURE)}), qPrintable(m_gateway.error())); }

    void cleanupTestCase() { m_gateway.stop(); }

    void signUpSignInSignOut() {
        SupabaseClient* c = newClient();
        // The spy must be attached before the sign-up, whose signedIn event it has to catch.
        QSignalSpy events(&c->auth(), &SupabaseAuth::authStateChanged);
        const QString email = newEmail();
        const Json data{{"role", "free"}, {"balance_tokens", 5}, {"total_spend_usd", 0}};
        const auto created = await(c->auth().signUp(email, QStringLiteral("secret-pass"), data, QStringLiteral("tivorn://auth")));
        QVERIFY(created);
        QCOMPARE(created->email(), email);
        // The fallback of -1 can't equal 5, so missing metadata fails the check.
        QCOMPARE(json::integer(json::at(created->userMetadata(), "balance_tokens")).value_or(-1), 5);
        QCOMPARE(events.size(), 1);
        QCOMPARE(toString(events.at(0).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::signedIn));

        awaitVoid(c->auth().signOut());
        QVERIFY(!c->auth().currentSession());
        QCOMPARE(toString(events.last().at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::signedOut));

        const AuthSession session = await(c->auth().signInWithPassword(email, QStringLiteral("secret-pass")));
        QCOMPARE(session.userId(), created->userId());
        QVERIFY(!session.refreshToken.isEmpty());
        QCOMPARE(c->auth().currentSession()->userId(), created->userId());

        // The password differs from the first one, so the refusal is about the address being
        // taken. The error carries a code the caller can act on.
        const auto duplicate = failure<AuthError>(c->auth().signUp(email, QStringLiteral("other-pass"), Json::object(), {}));
        QVERIFY(duplicate);
        QCOMPARE(duplicate->code(), QStringLiteral("user_already_exists"));

        // The e-mail calls answer with nothing to read; they must simply be accepted.
        awaitVoid(c->auth().signInWithOtp(email, QStringLiteral("tivorn://auth")));
        awaitVoid(c->auth().resetPasswordForEmail(email, QStringLiteral("tivorn://auth")));
    }

    void wrongPasswordCarriesCodeAndMessage() {
        SupabaseClient* c = signedInClient();
        const QString email = c->auth().currentSession()->email();
        // A second client that never had a session: the last check then shows that a refused
        // sign-in leaves none behind.
        SupabaseClient* other = newClient();
        const auto refused = failure<AuthError>(other->auth().signInWithPassword(email, QStringLiteral("wrong-pass")));
        QVERIFY(refused);
        QCOMPARE(refused->status(), 400);
        QCOMPARE(refused->code(), QStringLiteral("invalid_credentials"));
        QCOMPARE(refused->message(), QStringLiteral("Invalid login credentials"));
        QVERIFY(!other->auth().currentSession());
    }

    void updateUserReplacesTheSessionUser() {
        SupabaseClient* c = signedInClient();
        // Attached after the sign-up, so the single event counted below can only come from the
        // update.
        QSignalSpy events(&c->auth(), &SupabaseAuth::authStateChanged);
        const Json user = await(c->auth().updateUser(Json{{"role", "free"}, {"use_backend_generation", true}}));
        QCOMPARE(dump(json::at(json::at(user, "user_metadata"), "use_backend_generation")), QStringLiteral("true"));
        // The reply alone is not enough: the session held by the client must show the new metadata
        // too.
        QCOMPARE(dump(json::at(c->auth().currentSession()->userMetadata(), "use_backend_generation")), QStringLiteral("true"));
        QCOMPARE(events.size(), 1);
        QCOMPARE(toString(events.at(0).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::userUpdated));
    }

    void sessionSurvivesANewClient() {
        // The test does not create the "sessions" folder, so the storage has to do it when it
        // first saves.
        const QString path = m_dir.filePath("sessions/one.json");
        auto storage = std::make_shared<FileSessionStorage>(path);
        SupabaseClient* first = signedInClient(storage);
        const QString userId = first->auth().currentSession()->userId();
        await(first->from("it_rows").insert(Json{{"label", "kept"}}).execute());
        // With the first client gone, the file is the only place the session can come from.
        delete first;
        // Read and write for the owner and nobody else, because the file holds tokens. Qt reports
        // the rights of the current user next to those of the owner, hence four flags for two
        // permissions.
        QCOMPARE(QFile(path).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

        SupabaseClient* second = newClient(std::make_shared<FileSessionStorage>(path));
        QSignalSpy events(&second->auth(), &SupabaseAuth::authStateChanged);
        awaitVoid(second->auth().restoreSession());
        QCOMPARE(events.size(), 1);
        QCOMPARE(toString(events.at(0).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::initialSession));
        QCOMPARE(events.at(0).at(1).value<AuthSession>().userId(), userId);
        // Reading the row back shows that the restored token is accepted by the server and belongs
        // to the same account.
        const Json rows = await(second->from("it_rows").select("label").execute());
        QCOMPARE(labels(rows), QStringList{"kept"});

        awaitVoid(second->auth().signOut());
        QVERIFY(!QFile::exists(path));
    }

    void expiredAccessTokenIsRefreshedUnnoticed() {
        // The server refuses the stored token as expired while the client still believes in it.
        auto storage = std::make_shared<MemorySessionStorage>();
        SupabaseClient* first = signedInClient(storage);
        await(first->from("it_rows").insert(Json{{"label", "mine"}}).execute());
        // A copy, because the client that holds the original is deleted before the comparisons
        // below.
        AuthSession stale = *first->auth().currentSession();
        stale.accessToken = QString::fromLatin1(expiredToken(stale.accessToken));
        // The two expiry times now disagree: the token's own claim lies two minutes back, while
        // the client's record says one hour ahead. The client therefore sends the token and learns
        // only from the refusal that it is stale. The refresh token is left as it was, so the
        // exchange can succeed.
        stale.expiresAt = qint64(std::time(nullptr)) + 3600;
        awaitVoid(storage->save(json::dump(stale.toStored())));
        delete first;

        SupabaseClient* c = newClient(storage);
        awaitVoid(c->auth().restoreSession());
        // Proves that restoring did not already refresh the token, so the refresh below is caused
        // by the query.
        QCOMPARE(c->auth().currentSession()->accessToken, stale.accessToken);
        QSignalSpy events(&c->auth(), &SupabaseAuth::authStateChanged);
        const Json rows = await(c->from("it_rows").select("label").execute());
        QCOMPARE(labels(rows), QStringList{"mine"});
        QCOMPARE(events.size(), 1);
        QCOMPARE(toString(events.at(0).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::tokenRefreshed));
        QVERIFY(c->auth().currentSession()->accessToken != stale.accessToken);

        // By the client's own clock: the token is exchanged before the request goes out.
        awaitVoid(c->auth().signOut());
        // A new account in the same storage, this time with its token left unaltered; only the
        // clock of the next client differs.
        SupabaseClient* e = signedInClient(storage);
        await(e->from("it_rows").insert(Json{{"label", "later"}}).execute());
        const QString before = e->auth().currentSession()->accessToken;
        delete e;
        FakeLaterClock later;
        SupabaseClient* d = newClient(storage, &later);
        QSignalSpy dEvents(&d->auth(), &SupabaseAuth::authStateChanged);
        awaitVoid(d->auth().restoreSession());
        // The order matters: the token is refreshed first, so whoever reacts to initialSession
        // already gets a usable one.
        QCOMPARE(dEvents.size(), 2);
        QCOMPARE(toString(dEvents.at(0).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::tokenRefreshed));
        QCOMPARE(toString(dEvents.at(1).at(0).value<AuthChangeEvent>()), toString(AuthChangeEvent::initialSession));
        QVERIFY(d->auth().currentSession()->accessToken != before);
        QCOMPARE(labels(await(d->from("it_rows").select("label").execute())), QStringList{"later"});
    }

    void queriesAndWrites() {
        SupabaseClient* c = signedInClient();
        const Json parent = await(c->from("it_parents").insert(Json{{"name", "P"}}).select("id").single().execute());
        const QString parentId = json::text(json::at(parent, "id")).value_or(QString());
        QVERIFY(!parentId.isEmpty());

        Json rows = Json::array();
        // Label and score run together, r1 with 1 up to r5 with 5, so the expected lists below can
        // be read off the scores.
        for (int i = 1; i <= 5; ++i) rows.push_back(Json{{"label", QStringLiteral("r%1").arg(i)}, {"score", i}, {"parent_id", parentId}});
        const Json inserted = await(c->from("it_rows").insert(rows).select("id,label").execute());
        QCOMPARE(inserted.size(), size_t(5));
        // Only id and label were asked for, so the score must not come back.
        QVERIFY(!json::at(inserted[0], "score").is_number());

        // Without a second argument order() sorts descending; true makes it ascending.
        QCOMPARE(labels(await(c->from("it_rows").select("label").order("score").execute())), (QStringList{"r5", "r4", "r3", "r2", "r1"}));
        // The range counts from zero and includes both ends: 1 to 2 skips r1 and gives r2 and r3.
        QCOMPARE(labels(await(c->from("it_rows").select("label").order("score", true).range(1, 2).execute())), (QStringList{"r2", "r3"}));
        QCOMPARE(labels(await(c->from("it_rows").select("label").gte("score", 4).order("score", true).execute())), (QStringList{"r4", "r5"}));
        // The capital R matches only because ilike ignores case. Of r2 to r5, the two highest
        // scores remain.
        QCOMPARE(labels(await(c->from("it_rows").select("label").neq("label", "r1").ilike("label", "R%").order("score").limit(2).execute())),
                 (QStringList{"r5", "r4"}));
        QCOMPARE(labels(await(c->from("it_rows").select("label").in("label", QStringList{"r2", "r4", "nope"}).order("score", true).execute())),
                 (QStringList{"r2", "r4"}));

        const Json embedded = await(c->from("it_rows").select("label,parent:it_parents(name)").eq("label", "r3").single().execute());
        QCOMPARE(dump(embedded), QStringLiteral(R"({"label":"r3","parent":{"name":"P"}})"));

        // maybeSingle() gives null for no row, the object for one, and an error for several.
        // single() also refuses when there is no row.
        QVERIFY(await(c->from("it_rows").select("label").eq("label", "none").maybeSingle().execute()).is_null());
        QCOMPARE(dump(await(c->from("it_rows").select("label").eq("label", "r1").maybeSingle().execute())), QStringLiteral(R"({"label":"r1"})"));
        const auto many = failure<PostgrestError>(c->from("it_rows").select("label").maybeSingle().execute());
        QVERIFY(many);
        QCOMPARE(many->code(), QStringLiteral("PGRST116"));
        const auto none = failure<PostgrestError>(c->from("it_rows").select("label").eq("label", "none").single().execute());
        QVERIFY(none);
        QCOMPARE(none->code(), QStringLiteral("PGRST116"));
        QCOMPARE(none->httpStatus(), 406);

        const QString userId = c->auth().currentSession()->userId();
        // The second argument names the columns that decide a conflict. This user already has an
        // r2 with score 2, so that row is changed to 20 instead of a second one being added.
        const Json upserted = await(c->from("it_rows")
                                        .upsert(Json{{"user_id", userId}, {"label", "r2"}, {"score", 20}}, "user_id,label")
                                        .select("label,score")
                                        .single()
                                        .execute());
        QCOMPARE(dump(upserted), QStringLiteral(R"({"label":"r2","score":20})"));
        // parent_id was not part of the upsert, so the existing row must have kept it.
        QCOMPARE(json::text(json::at(await(c->from("it_rows").select("parent_id").eq("label", "r2").single().execute()), "parent_id")).value_or(QString()), parentId);

        // A write without select() returns no rows, so the result is null and the change is read
        // back separately.
        QVERIFY(await(c->from("it_rows").update(Json{{"score", 30}}).eq("label", "r3").execute()).is_null());
        QCOMPARE(dump(json::at(await(c->from("it_rows").select("score").eq("label", "r3").single().execute()), "score")), QStringLiteral("30"));

        const Json deleted = await(c->from("it_rows").deleteRows().in("label", QStringList{"r4", "r5"}).select("label").execute());
        QCOMPARE(deleted.size(), size_t(2));
        // Five rows less two leaves three; a second r2 from the upsert would also show here.
        QCOMPARE(labels(await(c->from("it_rows").select("label").order("label", true).execute())), (QStringList{"r1", "r2", "r3"}));

        const auto missing = failure<PostgrestError>(c->from("it_rows").insert(Json{{"no_such_column", 1}}).execute());
        QVERIFY(missing);
        QCOMPARE(missing->code(), QStringLiteral("PGRST204"));
        QVERIFY(missing->message().contains(QStringLiteral("'no_such_column' column")));
    }

    void remoteProcedures() {
        SupabaseClient* c = signedInClient();
        QCOMPARE(dump(await(c->rpc("it_add", Json{{"a", 2}, {"b", 3}}))), QStringLiteral("5"));
        // Inserted as b, a but expected back as a, b, so the result doesn't depend on insertion
        // order.
        await(c->from("it_rows").insert(Json::array({Json{{"label", "b"}}, Json{{"label", "a"}}})).execute());
        QCOMPARE(dump(await(c->rpc("it_my_labels"))), QStringLiteral(R"(["a","b"])"));
        const auto unknown = failure<PostgrestError>(c->rpc("it_nope", Json::object()));
        QVERIFY(unknown);
        QCOMPARE(unknown->code(), QStringLiteral("PGRST202"));
        QCOMPARE(unknown->httpStatus(), 404);
    }

    void hostileFilterValuesMatchExactlyTheirRows() {
        SupabaseClient* c = signedInClient();
        // The values hold characters with a meaning in a URL (& + % # ?) or in the filter syntax
        // (comma, dot, colon, brackets, quotes, backslash). Unescaped, "x&label=eq.a" would add a
        // second filter, and "a+b" could be read as "a b", which is why both of those are rows.
        const QStringList hostile{
            QStringLiteral("it's \"quoted\""), QStringLiteral("a,b,c"),          QStringLiteral("f(x) = (y)"),
            QStringLiteral("100% & more"),     QStringLiteral("1+1 = 2"),        QStringLiteral("Grüße, 日本語 — ¿qué?"),
            QStringLiteral("x&label=eq.a"),    QStringLiteral("back\\slash\\"),  QStringLiteral("a.b:c*d#e?f/g"),
            QStringLiteral("a"),               QStringLiteral("a b"),            QStringLiteral("a+b"),
        };
        Json rows = Json::array();
        for (const QString& h : hostile) rows.push_back(Json{{"label", h}});
        await(c->from("it_rows").insert(rows).execute());

        for (const QString& h : hostile) {
            const Json eq = await(c->from("it_rows").select("label").eq("label", h).execute());
            QVERIFY2(labels(eq) == QStringList{h}, qPrintable(h + " -> " + dump(eq)));
            const Json single = await(c->from("it_rows").select("label").eq("label", h).single().execute());
            QCOMPARE(json::text(json::at(single, "label")).value_or(QString()), h);
            // The opposite filter must leave out that one row and no other: 11 of the 12.
            const Json neq = await(c->from("it_rows").select("label").neq("label", h).execute());
            QCOMPARE(neq.size(), size_t(hostile.size() - 1));
        }
        // Each value is listed once with its neighbour, giving 11 pairs, so the separator between
        // list items is tested next to every kind of special character.
        for (qsizetype i = 0; i + 1 < hostile.size(); ++i) {
            const QStringList pair{hostile[i], hostile[i + 1]};
            QStringList got = labels(await(c->from("it_rows").select("label").in("label", pair).execute()));
            // No order was requested, so both sides are sorted before they are compared.
            got.sort();
            QStringList want = pair;
            want.sort();
            QVERIFY2(got == want, qPrintable(pair.join(QStringLiteral(" | ")) + " -> " + got.join(QStringLiteral(" | "))));
        }
        // If the commas split the value, the list would match the row "a" instead of "a,b,c".
        QCOMPARE(labels(await(c->from("it_rows").select("label").in("label", QStringList{"a,b,c", "nope"}).execute())), QStringList{"a,b,c"});
        // A case-insensitive pattern around non-ASCII text.
        QCOMPARE(labels(await(c->from("it_rows").select("label").ilike("label", QStringLiteral("%日本語%")).execute())), QStringList{hostile[5]});
    }

    void storageAndFunctionsWhenServed() {
        SupabaseClient* c = signedInClient();
        const auto bucket = failure<StorageError>(c->storage("media").download("nothing/here.png"));
        const auto function = failure<FunctionsError>(c->functions().invoke("no-such-function", Json::object()));
        // Served later by the gateway; until then the refusal must still arrive typed.
        QVERIFY(bucket);
        QVERIFY(function);
        QVERIFY(function->status() >= 400);
    }

private:
    // Runs along with real time, only shifted. The 2LL keeps the product in 64 bits, since two
    // hours in microseconds is 7,200,000,000 and exceeds a 32-bit int. Tests above can use the
    // class because member bodies are compiled once the whole class is known.
    class FakeLaterClock final : public Clock {
    public:
        // Two hours ahead: every held access token looks expired.
        Timestamp now() const override { return Timestamp::nowLocal().addMicros(2LL * 3600 * Timestamp::kMicrosPerSecond); }
    };
};

// The moc output is included after the class because a Q_OBJECT class defined in a .cpp file has
// no header for moc to process.
TIVORN_TEST_GUILESS_MAIN(TestSupabaseClient)
#include "test_supabase_client.moc"
