// The gateway as an attacker meets it: guessing passwords, passwords and addresses that read
// differently than they look, links that lead away, stolen or stale tokens, shared content a
// learner should not replace, media a deleted deck leaves behind. Sign-up confirmation and the
// rate limits are on here, as in a real set-up; the mails come from the local mailbox.

#include "gateway_fixture.h"
#include "gateway_http.h"
#include "jwt.h"
#include "test_paths.h"

#include "platform/json.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlQuery>
#include <QTest>
#include "test_main.h"
#include <QUrlQuery>

namespace {

using HostileAccessReply = GatewayReply;

// lastMail() fills this from one .eml file: the address, kind and link come from its "To: ",
// "Kind: " and "Link: " lines, `file` from the name on disk. A Mail whose fields are all empty
// means that nothing matched.
struct Mail {
    QString to, kind, link, file;
};

// confirmedUser() uses this when no password is given, and the tests then sign in with the same
// constant. Deliberately wrong passwords in the tests must differ from it.
const QByteArray kHostileAccessPassword = "correct horse 1";

}  // namespace

// One gateway and one database serve all the slots, which Qt Test runs in the order they are
// declared. Accounts, mails and rate counts therefore outlive the test that made them, and the
// tests keep apart by using fresh addresses rather than by cleaning up.
class TestHostileAccess final : public QObject {
    Q_OBJECT

private:
    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    QString m_url;
    QNetworkAccessManager m_nam;
    // Grows for the whole run and is never reset, so no two tests share an address and none
    // inherits the failures or mails counted against another's.
    int m_serial = 0;

    // Takes a full URL rather than a path, because mailed links are absolute and openLink() passes
    // them on unchanged. An empty `apiKey` stands for the gateway's anonymous key, so this helper
    // cannot send a request with an empty one.
    HostileAccessReply send(const QByteArray& method, const QString& url, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers,
                            const QString& apiKey = {}) {
        return sendGatewayRequest(m_nam, method, url, body, headers, apiKey.isEmpty() ? m_gateway.anonKey() : apiKey);
    }

    // A JSON request to this gateway; `bearer` signs it in.
    HostileAccessReply call(const QByteArray& method, const QString& path, const Json& body = nullptr, const QByteArray& bearer = {},
                            QList<QPair<QByteArray, QByteArray>> headers = {}) {
        // `headers` was taken by value, so what is added here stays out of the caller's list.
        headers.emplaceBack("Content-Type", "application/json");
        if (!bearer.isEmpty()) headers.emplaceBack("Authorization", "Bearer " + bearer);
        // A null Json becomes an empty body, as GET, DELETE and the logout call need. An empty
        // object is not null and is still sent, which is what the delete-account call relies on.
        return send(method, m_url + path, body.is_null() ? QByteArray() : json::dump(body), headers);
    }

    // `bucketAndName` is the bucket, a slash and the object's name, put into the URL as it is.
    // With `replace` the request asks to overwrite an existing object, so when a test sees a
    // refusal for an object that exists, it is about who may replace it and not about the name
    // being taken.
    HostileAccessReply upload(const QString& bucketAndName, const QByteArray& bytes, const QByteArray& type, const QByteArray& bearer, bool replace = true) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", type}, {"Authorization", "Bearer " + bearer}};
        if (replace) headers.emplaceBack("x-upsert", "true");
        return send("POST", m_url + "/storage/v1/object/" + bucketAndName, bytes, headers);
    }

    QString uniqueEmail(const char* tag) { return QStringLiteral("%1-%2@example.test").arg(QLatin1String(tag)).arg(++m_serial); }

    // The newest mail of `kind` to `to` in the gateway's mailbox folder.
    Mail lastMail(const QString& to, const QString& kind) {
        QDir dir(m_gateway.dataDir() + QStringLiteral("/mail"));
        // Reversed name order is what makes the first match the newest one, so this depends on the
        // mailbox naming its files in the order they were written.
        QStringList names = dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name | QDir::Reversed);
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            if (!f.open(QIODevice::ReadOnly)) continue;
            Mail m;
            m.file = name;
            // Each prefix is cut off by its length, four characters for "To: " and six for the
            // other two. Every line of the file is looked at, not just a header part, and a later
            // line with the same prefix replaces an earlier one.
            for (const QByteArray& line : f.readAll().split('\n')) {
                if (line.startsWith("To: ")) m.to = QString::fromUtf8(line.mid(4));
                if (line.startsWith("Kind: ")) m.kind = QString::fromUtf8(line.mid(6));
                if (line.startsWith("Link: ")) m.link = QString::fromUtf8(line.mid(6));
            }
            // Both must match exactly: one address may hold a sign-up, a recovery and a magic-link
            // mail at once, and a test wants the link of one particular kind.
            if (m.to == to && m.kind == kind) return m;
        }
        return {};
    }

    // Opens a mailed link as a browser would; the session arrives in the redirect's fragment.
    QUrlQuery openLink(const QString& link, QByteArray* location = nullptr) {
        const HostileAccessReply r = send("GET", link, {}, {});
        // The raw header is for the tests that check where the link leads, which the parsed
        // fragment no longer shows.
        if (location) *location = r.headers.value("location");
        return QUrlQuery(QUrl(QString::fromUtf8(r.headers.value("location"))).fragment());
    }

    // A confirmed account made the way a user makes one: sign-up, then the link in the mail.
    QByteArray confirmedUser(const QString& email, const QByteArray& password = kHostileAccessPassword) {
        const HostileAccessReply r = call("POST", "/auth/v1/signup?redirect_to=" + QUrl::toPercentEncoding("tivorn://auth"),
                                          Json{{"email", email.toStdString()}, {"password", password.toStdString()}});
        if (r.status != 200) return {};
        return openLink(lastMail(email, "signup").link).queryItemValue("access_token").toUtf8();
    }

    // The password travels as a std::string of its full length, so a NUL inside it reaches the
    // gateway instead of ending the text early. passwordsAreReadWhole() depends on that.
    HostileAccessReply signIn(const QString& email, const QByteArray& password) {
        return call("POST", "/auth/v1/token?grant_type=password", Json{{"email", email.toStdString()}, {"password", password.toStdString()}});
    }

    QByteArray accessToken(const HostileAccessReply& r) { return r.text("access_token").toUtf8(); }

    // Runs SQL on the database directly, past the gateway's HTTP interface, to set up states that
    // a client could not ask for, such as an aged session. It logs the error and returns false
    // instead of failing by itself: a QVERIFY in here would leave only this helper and let the
    // test run on. Callers wrap it in QVERIFY.
    bool su(const QString& sql, const QVariantList& values = {}) {
        const bool ok = m_gateway.exec(sql, values);
        if (!ok) qWarning("%s: %s", qPrintable(sql), qPrintable(m_gateway.error()));
        return ok;
    }

    QVariant suValue(const QString& sql, const QVariantList& values = {}) { return m_gateway.value(sql, values); }

    // A JSON POST from another loopback address than the test's own.
    RawReply postFrom(const QString& from, const QByteArray& path, const Json& body) {
        return rawRequest(m_gateway.url().port(), m_gateway.anonKey(), "POST", path, {}, json::dump(body), from);
    }

private slots:
    void initTestCase() {
        // The tests have these numbers built in and must change with them. Eight failures per
        // address mean eight replies of 400 and then a 429; eight mails mean the sign-up and seven
        // more; the reuse interval of 10 seconds is why aRetriedRefreshGetsTheActiveSession() ages
        // its tokens by 11. With no grace for freed files, aDeletedDeckTakesItsMedia() can see a
        // file vanish without waiting.
        QVERIFY2(m_gateway.start({}, {QStringLiteral("email_confirmation=on"), QStringLiteral("auth_rate_per_email=8"),
                                      QStringLiteral("auth_failures_per_email=8"),
                                      QStringLiteral("refresh_token_reuse_interval=10"),
                                      // A deleted deck's media go at the next write, not a day later.
                                      QStringLiteral("freed_file_grace=0")}),
                 qPrintable(m_gateway.error()));
        // Read only after a successful start, since QVERIFY2 leaves the slot on failure. call(),
        // upload() and the public URLs all begin with it.
        m_url = m_gateway.url().toString();
    }

    void cleanupTestCase() { m_gateway.stop(); }

    void signUpIsConfirmedFromTheMailbox() {
        const QString email = uniqueEmail("confirm");
        const HostileAccessReply r = call("POST", "/auth/v1/signup?redirect_to=" + QUrl::toPercentEncoding("tivorn://auth"),
                                          Json{{"email", email.toStdString()}, {"password", kHostileAccessPassword.toStdString()}});
        QCOMPARE(r.status, 200);
        QVERIFY2(r.text("access_token").isEmpty(), "no session before the address is confirmed");
        QCOMPARE(r.text("email"), email);
        QVERIFY(r.json()["email_confirmed_at"].is_null());
        // The password is the right one here, so the error code must name the missing confirmation
        // and not the credentials. The same sign-in succeeds below once the link has been opened.
        QCOMPARE(signIn(email, kHostileAccessPassword).text("error_code"), QStringLiteral("email_not_confirmed"));

        const Mail mail = lastMail(email, "signup");
        // The link leads to the gateway itself. The app's address appears only in the redirect
        // that answers it, and that is checked after opening.
        QVERIFY2(mail.link.startsWith(m_url + "/auth/v1/verify?token="), qPrintable(mail.link));
        QByteArray location;
        const QUrlQuery fragment = openLink(mail.link, &location);
        QVERIFY2(location.startsWith("tivorn://auth#access_token="), location.constData());
        QCOMPARE(fragment.queryItemValue("type"), QStringLiteral("signup"));
        QCOMPARE(signIn(email, kHostileAccessPassword).status, 200);

        // The operator's view of the same mailbox: newest first, each with its link.
        QProcess p;
        // The script is given the folder that holds the data directory, not the data directory
        // itself: for /tmp/run/data, absolutePath() yields /tmp/run.
        p.start(QStringLiteral(TIVORN_SOURCE_DIR "/backend/scripts/local-backend"),
                {QStringLiteral("mail"), QFileInfo(m_gateway.dataDir()).absolutePath()});
        // False both when the script cannot be started and when it runs past 30 seconds. Only
        // after this are the output complete and the exit code meaningful.
        QVERIFY(p.waitForFinished(30000));
        const QString listing = QString::fromUtf8(p.readAllStandardOutput());
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(listing.contains(mail.link), qPrintable(listing));
        // A second mail of another kind to the same address gives the listing an order that can be
        // checked: the recovery link must stand before the sign-up link.
        const HostileAccessReply again = call("POST", "/auth/v1/recover", Json{{"email", email.toStdString()}});
        QCOMPARE(again.status, 200);
        p.start(QStringLiteral(TIVORN_SOURCE_DIR "/backend/scripts/local-backend"),
                {QStringLiteral("mail"), QFileInfo(m_gateway.dataDir()).absolutePath()});
        QVERIFY(p.waitForFinished(30000));
        const QString newer = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(newer.indexOf(lastMail(email, "recovery").link) < newer.indexOf(mail.link), qPrintable(newer));
    }

    void anUnconfirmedSignUpDoesNotHoldTheAddress() {
        // Someone signs up with another person's address and a password of their choosing.
        const QString email = uniqueEmail("squatted");
        QCOMPARE((call("POST", "/auth/v1/signup", Json{{"email", email.toStdString()}, {"password", "squatter pw 1"}}).status), 200);
        // Kept now, because the owner's sign-up below sends a newer mail of the same kind to the
        // same address and lastMail() would then return that one.
        const Mail squatterMail = lastMail(email, "signup");
        // The owner signs up too: their password wins and only their new link confirms.
        QVERIFY(!confirmedUser(email, "owners pw 1").isEmpty());
        QCOMPARE(signIn(email, "squatter pw 1").text("error_code"), QStringLiteral("invalid_credentials"));
        QCOMPARE(signIn(email, "owners pw 1").status, 200);
        // Opened after the owner has confirmed: the older link must not open a session on an
        // account that is now hers.
        QVERIFY(openLink(squatterMail.link).queryItemValue("access_token").isEmpty());

        // The owner signs in by a one-time link instead: the squatter's password does not come along.
        const QString other = uniqueEmail("squatted-link");
        // The second way in: the owner never signs up and only asks for a link. Opening it
        // confirms the address, so a password set earlier by somebody else has to be dropped at
        // that point. Otherwise the owner's own click would make the other person's password
        // usable.
        QCOMPARE((call("POST", "/auth/v1/signup", Json{{"email", other.toStdString()}, {"password", "squatter pw 1"}}).status), 200);
        QCOMPARE((call("POST", "/auth/v1/otp", Json{{"email", other.toStdString()}}).status), 200);
        // The one-time link asked for at /otp arrives as a mail of kind "magiclink".
        QVERIFY(!openLink(lastMail(other, "magiclink").link).queryItemValue("access_token").isEmpty());
        QCOMPARE(signIn(other, "squatter pw 1").text("error_code"), QStringLiteral("invalid_credentials"));
    }

    // An empty `shorterPrefix` means that the row has no shortened reading to try, and only the
    // refusal at sign-up is checked.
    void passwordsAreReadWhole_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("shorterPrefix");  // what a database reading up to a NUL would keep
        // Nine characters when read whole (2 + 1 + 6) but two when read up to the NUL. That prefix
        // is too short for the second half of the test, so this row checks the sign-up alone.
        QTest::addRow("a NUL after two characters") << QStringLiteral("ab") + QChar(0) + QStringLiteral("cdefgh") << QStringLiteral("ab");
        // Sixteen characters whole, six up to the NUL. "abcdef" is long enough to be a password of
        // its own, so this row also tries the sign-in.
        QTest::addRow("a NUL after six") << QStringLiteral("abcdef") + QChar(0) + QStringLiteral("long tail") << QStringLiteral("abcdef");
        QTest::addRow("a tab") << QStringLiteral("abc\tdefgh") << QString();
        // The "[" is no hex digit and so ends the \x1b escape: the string holds the escape
        // character followed by "[0m".
        QTest::addRow("an escape") << QStringLiteral("abc\x1b[0mdef") << QString();
        // bcrypt uses the first 72 bytes of a password. 73 and 72 times "x" would therefore pass
        // for the same password if the longer one were cut instead of refused.
        QTest::addRow("beyond what bcrypt reads") << QString(73, 'x') << QString(72, 'x');
    }

    void passwordsAreReadWhole() {
        QFETCH(QString, password);
        QFETCH(QString, shorterPrefix);
        const QString email = uniqueEmail("pw-whole");
        const HostileAccessReply r = call("POST", "/auth/v1/signup", Json{{"email", email.toStdString()}, {"password", password.toStdString()}});
        QCOMPARE(r.status, 422);
        // The refusal must come before anything is written: no account may remain under this
        // address.
        QCOMPARE(suValue("SELECT count(*) FROM auth.users WHERE email = ?", {email}).toInt(), 0);

        // Nor does a sign-in with such a password stand for the account whose password is its prefix.
        if (shorterPrefix.size() >= 6) {
            const QString holder = uniqueEmail("pw-prefix");
            QVERIFY(!confirmedUser(holder, shorterPrefix.toUtf8()).isEmpty());
            // The long password goes first and must fail as wrong credentials, since a match would
            // mean it had been cut to the prefix. The sign-in after it shows that the account
            // itself works, so the refusal was about the password.
            QCOMPARE(signIn(holder, password.toUtf8()).text("error_code"), QStringLiteral("invalid_credentials"));
            QCOMPARE(signIn(holder, shorterPrefix.toUtf8()).status, 200);
        }
    }

    // These addresses are fixed rather than made by uniqueEmail(): each one must be refused, so no
    // account or mail count should come of them.
    void addressesMustBePlain_data() {
        QTest::addColumn<QString>("email");
        QTest::addRow("a tab inside") << QStringLiteral("tab\tbed@example.test");
        QTest::addRow("a tab after") << QStringLiteral("tabbed@example.test\t");
        // In a mail header, what follows the line break would read as a header of its own, here a
        // Bcc to a further recipient.
        QTest::addRow("a line break") << QStringLiteral("line@example.test\nBcc: x@example.test");
        QTest::addRow("a left-to-right mark") << QStringLiteral("mark@exa") + QChar(0x200e) + QStringLiteral("mple.test");
        QTest::addRow("a right-to-left override") << QChar(0x202e) + QStringLiteral("tset.elpmaxe@evil");
        QTest::addRow("a zero-width space") << QStringLiteral("zero") + QChar(0x200b) + QStringLiteral("@example.test");
        QTest::addRow("an empty label") << QStringLiteral("dots@example..test");
        QTest::addRow("a leading dot in the domain") << QStringLiteral("dots@.example.test");
        QTest::addRow("a trailing dot") << QStringLiteral("dots@example.test.");
        QTest::addRow("an empty local part") << QStringLiteral("@example.test");
        QTest::addRow("two at signs") << QStringLiteral("a@b@example.test");
    }

    void addressesMustBePlain() {
        QFETCH(QString, email);
        // Each of the three creates an account or sends a mail for the address, so each has to
        // check it. One body serves all: the password is there for the sign-up.
        for (const char* path : {"/auth/v1/signup", "/auth/v1/otp", "/auth/v1/recover"}) {
            const HostileAccessReply r = call("POST", path, Json{{"email", email.toStdString()}, {"password", kHostileAccessPassword.toStdString()}});
            QCOMPARE(r.status, 400);
            QCOMPARE(r.text("error_code"), QStringLiteral("validation_failed"));
        }
    }

    // A target that is not listed does not fail the request; the site's address takes its place.
    // That is why most rows expect `site`, whatever was wanted.
    void linksLeadOnlyToListedAddresses_data() {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("expected");
        const QString site = QStringLiteral("http://127.0.0.1:3000");
        QTest::addRow("the app") << "tivorn://auth" << "tivorn://auth";
        QTest::addRow("the site") << site << site;
        QTest::addRow("the app's prefix on another host") << "tivorn://auth.evil.example/" << site;
        // Here "auth" is only the user part before the "@", and the host is evil.example.
        QTest::addRow("the app with user info") << "tivorn://auth@evil.example" << site;
        QTest::addRow("a longer scheme path") << "tivorn://authority" << site;
        QTest::addRow("the site's origin on another path") << site + "/steal" << site;
        QTest::addRow("the site's prefix on another host") << site + ".evil.example" << site;
    }

    void linksLeadOnlyToListedAddresses() {
        QFETCH(QString, wanted);
        QFETCH(QString, expected);
        const QString email = uniqueEmail("redirect");
        {
            // Percent-encoding keeps the whole target within the one parameter, with its colons,
            // slashes and "@". The reply is 200 for refused targets too, so the test has to look
            // at where the link ends up.
            const HostileAccessReply reply = call("POST", "/auth/v1/otp?redirect_to=" + QUrl::toPercentEncoding(wanted), Json{{"email", email.toStdString()}});
            QCOMPARE(reply.status, 200);
        }
        // The target is settled when the mail is written to the outbox, not when the link is
        // opened. The stored row shows that directly, and the redirect below confirms it from
        // outside.
        QCOMPARE(suValue("SELECT redirect_to FROM auth.outbox WHERE recipient = ? ORDER BY id DESC LIMIT 1", {email}).toString(), expected);
        QByteArray location;
        openLink(lastMail(email, "magiclink").link, &location);
        QVERIFY2(location.startsWith((expected + '#').toUtf8()), location.constData());
    }

    void guessingIsRateLimited() {
        const QString email = uniqueEmail("guess");
        QVERIFY(!confirmedUser(email).isEmpty());
        const Json right{{"email", email.toStdString()}, {"password", kHostileAccessPassword.toStdString()}};
        // Eight wrong passwords from this address in the window (this gateway's setting), then 429
        // here even for the right password.
        for (int i = 0; i < 8; ++i) QCOMPARE(signIn(email, "wrong guess " + QByteArray::number(i)).status, 400);
        const HostileAccessReply limited = signIn(email, kHostileAccessPassword);
        QCOMPARE(limited.status, 429);
        QCOMPARE(limited.text("error_code"), QStringLiteral("over_request_rate_limit"));
        // The refusal must say how long to wait, as a positive number of seconds.
        QVERIFY(limited.headers.value("retry-after").toInt() > 0);
        // The guesses were this address's: the owner, from another, signs in, and a right password
        // is no failure (many sign-ins do not add up to a refusal).
        const QString owners = QStringLiteral("127.0.6.1");
        // Ten is more than the eight failures allowed, so if successful sign-ins counted, the
        // ninth would already be a 429.
        for (int i = 0; i < 10; ++i) QCOMPARE(postFrom(owners, "/auth/v1/token?grant_type=password", right).status, 200);
        // Her own slips there count from none: seven of them leave her right password taken.
        const Json slip{{"email", email.toStdString()}, {"password", "her slip 1"}};
        // Seven is one below the limit. The right password after them is accepted only if neither
        // the ten sign-ins above nor the eight guesses from the other address are counted here.
        for (int i = 0; i < 7; ++i) QCOMPARE(postFrom(owners, "/auth/v1/token?grant_type=password", slip).status, 400);
        QCOMPARE(postFrom(owners, "/auth/v1/token?grant_type=password", right).status, 200);
        // Another account is not held up by this address's guesses either.
        const QString other = uniqueEmail("guess-other");
        // Same client address as the refused guesses but a different account, which shows that the
        // count belongs to the pair of address and account and not to the client alone.
        QVERIFY(!confirmedUser(other).isEmpty());
        QCOMPARE(signIn(other, kHostileAccessPassword).status, 200);

        // Per client address: a second gateway on the same database with a low limit. The counts
        // are the database's, shared with this class's gateway: the spray comes from an address
        // of its own.
        GatewayFixture limited2(m_gateway.cluster(), QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(limited2.start({}, {QStringLiteral("auth_rate_per_address=3")}), qPrintable(limited2.error()));
        QList<int> statuses;
        // Each try names a new account, so no account gets more than one failure and the limit per
        // account plays no part. The fourth is refused because of the shared client address, which
        // is allowed three. The accounts do not exist, and the answer is the same 400 as for a
        // wrong password.
        for (int i = 0; i < 4; ++i) {
            const RawReply r = rawRequest(limited2.url().port(), limited2.anonKey(), "POST", "/auth/v1/token?grant_type=password", {},
                                          json::dump(Json{{"email", uniqueEmail("spray").toStdString()}, {"password", "spray pw 1"}}),
                                          QStringLiteral("127.0.9.1"));
            statuses << r.status;
        }
        QCOMPARE(statuses, (QList<int>{400, 400, 400, 429}));
    }

    // Mails to one address keep their own bound, whoever asks for them; asking for them (or
    // guessing, from elsewhere) never keeps the owner from signing in with her password.
    void othersCannotSpendTheOwnersSignIn() {
        const QString email = uniqueEmail("victim");
        QVERIFY(!confirmedUser(email).isEmpty());
        const Json wrong{{"email", email.toStdString()}, {"password", "not hers 1"}};
        const Json right{{"email", email.toStdString()}, {"password", kHostileAccessPassword.toStdString()}};
        const Json address{{"email", email.toStdString()}};
        const QString stranger = QStringLiteral("127.0.7.1");
        // The first eight fail as wrong and the ninth is refused. This uses up the stranger's own
        // tries on the account, which must not matter to the owner's sign-in at the end.
        for (int i = 0; i < 9; ++i) QCOMPARE(postFrom(stranger, "/auth/v1/token?grant_type=password", wrong).status, i < 8 ? 400 : 429);
        // The sign-up mailed once: seven more mails, then the bound.
        QList<int> mails;
        // The replies are collected and compared as one list, because the place of the refusal is
        // the point: one sign-up mail, four recoveries and three one-time links make eight, so the
        // eighth request here gets the 429. Mails of different kinds share one count.
        for (int i = 0; i < 4; ++i) mails << postFrom(stranger, "/auth/v1/recover", address).status;
        for (int i = 0; i < 4; ++i) mails << postFrom(stranger, "/auth/v1/otp", Json{{"email", email.toStdString()}, {"create_user", false}}).status;
        QCOMPARE(mails, (QList<int>{200, 200, 200, 200, 200, 200, 200, 429}));
        // Asked from the test's own address and still refused: the bound on mails follows the
        // recipient, not the person asking.
        QCOMPARE(call("POST", "/auth/v1/recover", address).status, 429);
        // From an address with no failures on this account. Neither the stranger's guesses nor the
        // used-up mails may count against a sign-in by password.
        const HostileAccessReply hers = call("POST", "/auth/v1/token?grant_type=password", right);
        QVERIFY2(hers.status == 200, hers.body.constData());
    }

    // A wrong current password of a change counts as a wrong sign-in does; a right one takes its
    // own count back, so the owner changing her password twice after seven slips is not refused.
    void aRightCurrentPasswordIsNoFailure() {
        const QString email = uniqueEmail("changer");
        const QByteArray token = confirmedUser(email);
        QVERIFY(!token.isEmpty());
        // One below the limit of eight. The session is minutes young at most, and a wrong current
        // password is still reported as a mismatch rather than ignored.
        for (int i = 0; i < 7; ++i) {
            const HostileAccessReply r = call("PUT", "/auth/v1/user", Json{{"password", "never set 1"}, {"current_password", "her slip 1"}}, token);
            QCOMPARE(r.text("error_code"), QStringLiteral("current_password_mismatch"));
        }
        // If this right password left its own count behind, it would be the eighth (7 + 1) and the
        // second change below would be refused.
        HostileAccessReply r = call("PUT", "/auth/v1/user",
                                    Json{{"password", "changed pw 1"}, {"current_password", kHostileAccessPassword.toStdString()}}, token);
        QVERIFY2(r.status == 200, r.body.constData());
        r = call("PUT", "/auth/v1/user", Json{{"password", "changed pw 2"}, {"current_password", "changed pw 1"}}, token);
        QVERIFY2(r.status == 200, r.body.constData());
        QCOMPARE(signIn(email, "changed pw 2").status, 200);
    }

    void changesOfPasswordOrAddressNeedReauthentication() {
        const QString email = uniqueEmail("reauth");
        QVERIFY(!confirmedUser(email).isEmpty());
        // Two sign-ins make two sessions of one account: `mine` makes the changes, and `other`
        // stands for a second device that the password change must sign out.
        const HostileAccessReply mine = signIn(email, kHostileAccessPassword);
        const HostileAccessReply other = signIn(email, kHostileAccessPassword);
        QVERIFY(mine.status == 200 && other.status == 200);
        const QByteArray token = accessToken(mine);
        // The session signed in long ago (a stolen token, a device left open).
        QVERIFY(su("UPDATE auth.sessions SET created_at = now() - interval '11 minutes' WHERE user_id = "
                   "(SELECT id FROM auth.users WHERE email = ?)",
                   {email}));

        HostileAccessReply r = call("PUT", "/auth/v1/user", Json{{"password", "taken over 1"}}, token);
        QCOMPARE(r.status, 401);
        QCOMPARE(r.text("error_code"), QStringLiteral("reauthentication_needed"));
        r = call("PUT", "/auth/v1/user", Json{{"email", uniqueEmail("thief").toStdString()}}, token);
        QCOMPARE(r.text("error_code"), QStringLiteral("reauthentication_needed"));
        // A wrong current password has an error code of its own, apart from the one for a missing
        // password, so a client can tell whether to ask for the password or to say that it was
        // wrong.
        r = call("PUT", "/auth/v1/user", Json{{"password", "taken over 1"}, {"current_password", "a guess 123"}}, token);
        QCOMPARE(r.text("error_code"), QStringLiteral("current_password_mismatch"));
        // Metadata alone needs no password.
        {
            const HostileAccessReply reply = call("PUT", "/auth/v1/user", Json{{"data", Json{{"theme", "dark"}}}}, token);
            QCOMPARE(reply.status, 200);
        }

        r = call("PUT", "/auth/v1/user", Json{{"password", "brand new pw"}, {"current_password", kHostileAccessPassword.toStdString()}}, token);
        QCOMPARE(r.status, 200);
        // The change ends the other sessions, not this one.
        QCOMPARE(call("GET", "/auth/v1/user", nullptr, accessToken(other)).text("error_code"), QStringLiteral("session_not_found"));
        {
            // The refresh token has to die with the session: with a working one the ended session
            // could fetch itself a new access token.
            const HostileAccessReply reply = call("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", other.text("refresh_token").toStdString()}});
            QCOMPARE(reply.status, 400);
        }
        // The data API must refuse as well, although this token has not expired by its own date.
        QCOMPARE(call("GET", "/rest/v1/decks?select=id", nullptr, accessToken(other)).status, 401);
        QCOMPARE(call("GET", "/auth/v1/user", nullptr, token).status, 200);

        // A new address takes over only once confirmed from that address.
        const QString newEmail = uniqueEmail("reauth-new");
        // `token` still belongs to the aged session, so the address change needs the current
        // password too, by now the new one.
        r = call("PUT", "/auth/v1/user?redirect_to=" + QUrl::toPercentEncoding("tivorn://auth"),
                 Json{{"email", newEmail.toStdString()}, {"current_password", "brand new pw"}}, token);
        QCOMPARE(r.status, 200);
        // Until the link is opened the account keeps its old address and carries the new one
        // beside it. After that the two change places: the new address signs in and the old one no
        // longer does.
        QCOMPARE(r.text("email"), email);
        QCOMPARE(r.text("new_email"), newEmail);
        QCOMPARE(signIn(newEmail, "brand new pw").status, 400);
        QByteArray location;
        openLink(lastMail(newEmail, "email_change").link, &location);
        QVERIFY2(location.startsWith("tivorn://auth#access_token="), location.constData());
        QCOMPARE(signIn(newEmail, "brand new pw").status, 200);
        QCOMPARE(signIn(email, "brand new pw").status, 400);
    }

    void endedSessionsAndRemovedRolesLoseAccess() {
        const QString ownerEmail = uniqueEmail("former-owner");
        QVERIFY(!confirmedUser(ownerEmail).isEmpty());
        QVERIFY(m_gateway.setAppRole(ownerEmail, QStringLiteral("owner")));
        // Signed in after the role was given, so that the token carries it. The two requests that
        // follow succeed and show that the later refusals come from losing the role.
        const QByteArray ownerToken = accessToken(signIn(ownerEmail, kHostileAccessPassword));
        const Json candidate{{"category_key", "role test"}, {"image_path", "category_covers_pending/role_test.png"}};
        QCOMPARE(call("POST", "/rest/v1/category_cover_candidates", candidate, ownerToken).status, 201);
        QCOMPARE(upload("varnoquill-images/masters/role.png", "png", "image/png", ownerToken).status, 200);

        // The role is taken away: the same, unexpired token no longer carries it.
        QVERIFY(m_gateway.setAppRole(ownerEmail, QStringLiteral("free")));
        const HostileAccessReply write = call("POST", "/rest/v1/category_cover_candidates", Json{{"category_key", "role test 2"}}, ownerToken);
        QVERIFY2(write.status == 401 || write.status == 403, write.body.constData());
        // The storage API states its refusal in the body, as a string in "statusCode", so the test
        // reads that field and not the HTTP status.
        QCOMPARE(upload("varnoquill-images/masters/role.png", "png", "image/png", ownerToken).json()["statusCode"].get<std::string>(), std::string("403"));

        // Signed out: the token is refused by the data and storage APIs before it expires.
        const QString email = uniqueEmail("signed-out");
        const QByteArray token = confirmedUser(email);
        // Works before the logout, so the 401 after it can only come from the ended session.
        QCOMPARE(call("GET", "/rest/v1/decks?select=id", nullptr, token).status, 200);
        QCOMPARE(call("POST", "/auth/v1/logout", nullptr, token).status, 204);
        const HostileAccessReply rest = call("GET", "/rest/v1/decks?select=id", nullptr, token);
        QCOMPARE(rest.status, 401);
        QCOMPARE(rest.text("code"), QStringLiteral("PT401"));
        const HostileAccessReply storage = upload("varnoquill-images/category_covers/after_logout.png", "png", "image/png", token);
        QCOMPARE(storage.json()["statusCode"].get<std::string>(), std::string("401"));
        QCOMPARE(call("POST", "/functions/v1/delete-account", Json::object(), token).status, 401);
        // The refused deletion must not have happened behind its error: the account is still
        // there.
        QCOMPARE(suValue("SELECT count(*) FROM auth.users WHERE email = ?", {email}).toInt(), 1);

        // A token that never expires is not accepted, even when correctly signed.
        Json claims{{"sub", suValue("SELECT id::text FROM auth.users WHERE email = ?", {ownerEmail}).toString().toStdString()},
                    {"role", "authenticated"}, {"aud", "authenticated"}};
        const QByteArray endless = jwt::sign(claims, m_gateway.jwtSecret().toUtf8());
        // The two services answer the same token differently, 401 from the data API and 403 from
        // the auth API.
        QCOMPARE(call("GET", "/rest/v1/decks?select=id", nullptr, endless).status, 401);
        QCOMPARE(call("GET", "/auth/v1/user", nullptr, endless).status, 403);
    }

    void sharedCoversAreOwnersToReplace() {
        const QByteArray alice = confirmedUser(uniqueEmail("cover-alice"));
        const QByteArray bob = confirmedUser(uniqueEmail("cover-bob"));
        QVERIFY(!alice.isEmpty() && !bob.isEmpty());

        // What a learner's screens do: a cover for a category that has none, image then row.
        QCOMPARE(upload("varnoquill-images/category_covers/birds_1.png", "first", "image/png", alice).status, 200);
        // The path must name the picture just uploaded. `on_conflict` with merge-duplicates makes
        // the request an upsert: it adds the row when the category has no cover and would change
        // it when there is one. Here it adds, hence the 201.
        const Json row{{"category_key", "birds"}, {"image_path", "category_covers/birds_1.png"}};
        const HostileAccessReply added = call("POST", "/rest/v1/category_covers?on_conflict=category_key", row, alice,
                                              {{"Prefer", "resolution=merge-duplicates,return=representation"}});
        QCOMPARE(added.status, 201);
        // Replacing what everyone now sees is not.
        HostileAccessReply r = upload("varnoquill-images/category_covers/birds_1.png", "<script>", "image/png", bob);
        QCOMPARE(r.json()["statusCode"].get<std::string>(), std::string("403"));
        // The same kind of request that Alice made, but now the row exists and the upsert would
        // turn into an update of her cover.
        r = call("POST", "/rest/v1/category_covers?on_conflict=category_key",
                 Json{{"category_key", "birds"}, {"image_path", "category_covers/evil.png"}}, bob,
                 {{"Prefer", "resolution=merge-duplicates"}});
        QVERIFY2(r.status == 403 || r.status == 401, r.body.constData());
        // A row that the user may not change is left out of the update rather than reported as an
        // error. The request asks for the changed rows back, and the empty list is the proof that
        // nothing was touched. The DELETE below works the same way.
        r = call("PATCH", "/rest/v1/category_covers?category_key=eq.birds", Json{{"image_path", "category_covers/evil.png"}}, bob,
                 {{"Prefer", "return=representation"}});
        QCOMPARE(r.body, QByteArray("[]"));
        r = call("DELETE", "/rest/v1/category_covers?category_key=eq.birds", nullptr, bob, {{"Prefer", "return=representation"}});
        QCOMPARE(r.body, QByteArray("[]"));
        // The review queue is the admin console's.
        r = call("POST", "/rest/v1/category_cover_candidates", Json{{"category_key", "birds"}, {"image_path", "x"}}, bob);
        QVERIFY2(r.status == 403 || r.status == 401, r.body.constData());
        QCOMPARE(upload("varnoquill-images/category_covers_pending/birds_1.png", "x", "image/png", bob).json()["statusCode"].get<std::string>(),
                 std::string("403"));

        // Domain labels: reuse updates the count, renaming is refused.
        r = call("POST", "/rest/v1/category_domains", Json{{"language", "English"}, {"skill", "Vocabulary"}, {"domain", "Animals"}}, alice);
        QCOMPARE(r.status, 201);
        // Bob did not add this label, yet he may raise its count. The next request has the same
        // user, method and filter and differs only in the column, so the refusal there is about
        // renaming.
        r = call("PATCH", "/rest/v1/category_domains?domain=eq.Animals", Json{{"usage_count", 2}}, bob, {{"Prefer", "return=representation"}});
        QCOMPARE(r.status, 200);
        r = call("PATCH", "/rest/v1/category_domains?domain=eq.Animals", Json{{"domain", "Buy cheap pills"}}, bob);
        QVERIFY2(r.status == 403 || r.status == 401, r.body.constData());
    }

    void storageKeepsToTheBucketsTypes_data() {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("a PNG picture") << "varnoquill-images/category_covers/t1.png" << QByteArray("image/png") << true;
        QTest::addRow("a WebP picture") << "varnoquill-images/category_covers/t2.webp" << QByteArray("image/webp") << true;
        QTest::addRow("a page") << "varnoquill-images/category_covers/t3.html" << QByteArray("text/html") << false;
        // The name ends in .png while the declared type is a page: the declared type decides, and
        // the parameters after it must not get it past the list.
        QTest::addRow("a page with parameters") << "varnoquill-images/category_covers/t4.png" << QByteArray("text/html; charset=utf-8") << false;
        QTest::addRow("a script") << "varnoquill-images/category_covers/t5.svg" << QByteArray("image/svg+xml") << false;
        // The list belongs to the bucket: the same audio/mpeg is accepted by the audio bucket in
        // aDeletedDeckTakesItsMedia().
        QTest::addRow("speech in the picture bucket") << "varnoquill-images/category_covers/t6.mp3" << QByteArray("audio/mpeg") << false;
    }

    void storageKeepsToTheBucketsTypes() {
        QFETCH(QString, object);
        QFETCH(QByteArray, type);
        QFETCH(bool, accepted);
        // Qt Test calls this function once per row. The static makes the account in the first row
        // and keeps its token for the rest, instead of one sign-up and mail per row.
        static const QByteArray user = confirmedUser(uniqueEmail("types"));
        // The bytes are a page in every row, even in those declared as pictures, and those are
        // accepted. It is the served type together with "nosniff" that keeps a browser from
        // treating them as a page.
        const HostileAccessReply r = upload(object, "<html><script>alert(1)</script></html>", type, user);
        if (!accepted) {
            QCOMPARE(r.json()["statusCode"].get<std::string>(), std::string("415"));
            return;
        }
        QCOMPARE(r.status, 200);
        const HostileAccessReply served = send("GET", m_url + "/storage/v1/object/public/" + object, {}, {});
        QCOMPARE(served.status, 200);
        QCOMPARE(served.headers.value("content-type"), type);
        QCOMPARE(served.headers.value("x-content-type-options"), QByteArray("nosniff"));
    }

    void storedPagesAreServedAsBytes() {
        // An object stored before the bucket had its list keeps its bytes but not its page type.
        const QByteArray user = confirmedUser(uniqueEmail("legacy"));
        QCOMPARE(upload("varnoquill-images/category_covers/legacy.png", "<html></html>", "image/png", user).status, 200);
        // An upload as text/html would be refused, so the object goes in as a picture and its
        // stored type is changed in the database afterwards.
        QVERIFY(su("UPDATE storage.objects SET metadata = jsonb_set(metadata, '{mimetype}', '\"text/html\"') "
                   "WHERE name = 'category_covers/legacy.png'"));
        const HostileAccessReply served = send("GET", m_url + "/storage/v1/object/public/varnoquill-images/category_covers/legacy.png", {}, {});
        QCOMPARE(served.status, 200);
        QCOMPARE(served.headers.value("content-type"), QByteArray("application/octet-stream"));
        QCOMPARE(served.headers.value("x-content-type-options"), QByteArray("nosniff"));
    }

    void storedHeaderValuesCannotAddHeaders() {
        // A form upload stores its "cacheControl" field as sent; a line break in it (or in any
        // stored header value) must not start a header of its own in the replies.
        const QByteArray user = confirmedUser(uniqueEmail("split"));
        QCOMPARE(upload("varnoquill-images/category_covers/split.png", "picture", "image/png", user).status, 200);
        // The doubled backslashes survive C++ and are turned into a real line break by
        // PostgreSQL's E'' strings. Sent as stored, the first value would end the Cache-Control
        // line after "max-age=60" and begin a Set-Cookie header.
        QVERIFY(su("UPDATE storage.objects SET metadata = metadata "
                   "|| jsonb_build_object('cacheControl', E'max-age=60\\r\\nSet-Cookie: session=stolen', "
                   "'eTag', E'\"tag\"\\r\\nX-Injected: 1') WHERE name = 'category_covers/split.png'"));
        const HostileAccessReply served = send("GET", m_url + "/storage/v1/object/public/varnoquill-images/category_covers/split.png", {}, {});
        QCOMPARE(served.status, 200);
        QCOMPARE(served.body, QByteArray("picture"));
        QVERIFY(!served.headers.contains("set-cookie"));
        QVERIFY(!served.headers.contains("x-injected"));
        // The damaged value is replaced as a whole and not cut at the line break, which would have
        // left max-age=60. The entity tag has no such substitute and is left out.
        QCOMPARE(served.headers.value("cache-control"), QByteArray("max-age=3600"));
        QVERIFY(!served.headers.contains("etag"));
    }

    void aDeletedDeckTakesItsMedia() {
        const QString aliceEmail = uniqueEmail("deck-alice");
        const QByteArray alice = confirmedUser(aliceEmail);
        const QString aliceId = suValue("SELECT id::text FROM auth.users WHERE email = ?", {aliceEmail}).toString();
        const QString deck = QStringLiteral("reused-deck-id");
        const Json aliceDeck{{"id", deck.toStdString()}, {"topic", "Birds"}, {"owner_id", aliceId.toStdString()}, {"visibility", "public"}};
        QCOMPARE(call("POST", "/rest/v1/decks", aliceDeck, alice).status, 201);
        const HostileAccessReply image = upload("varnoquill-images/decks/" + deck + "/card_1.png", "alice's picture", "image/png", alice);
        QCOMPARE(image.status, 200);
        const QString objectId = image.text("Id");
        QCOMPARE(upload("varnoquill-audio/decks/" + deck + "/card_1.mp3", "alice's voice", "audio/mpeg", alice).status, 200);
        // The file is named after the object's id, followed by a dot and the version if there is
        // one. In SQL '.' || NULL is NULL, which coalesce turns into an empty string, so an object
        // without a version is just its id.
        const QString fileName =
            suValue("SELECT id::text || coalesce('.' || version::text, '') FROM storage.objects WHERE id = ?::uuid", {objectId}).toString();
        QVERIFY(!fileName.isEmpty());
        // Objects are spread over folders named after the first two characters of their id: one
        // whose id begins with "3f" lies in storage/objects/3f/.
        const QString file = m_gateway.dataDir() + "/storage/objects/" + objectId.left(2) + "/" + fileName;
        // Without this, a wrong path would make the last check of the test pass for nothing.
        QVERIFY(QFile::exists(file));

        QCOMPARE(call("DELETE", "/rest/v1/decks?id=eq." + deck, nullptr, alice).status, 204);
        QCOMPARE(suValue("SELECT count(*) FROM storage.objects WHERE name LIKE 'decks/reused-deck-id/%'").toInt(), 0);

        // Someone else makes a deck with the same id: it starts with no media of hers.
        const QString bobEmail = uniqueEmail("deck-bob");
        const QByteArray bob = confirmedUser(bobEmail);
        const QString bobId = suValue("SELECT id::text FROM auth.users WHERE email = ?", {bobEmail}).toString();
        const Json bobDeck{{"id", deck.toStdString()}, {"topic", "Mine"}, {"owner_id", bobId.toStdString()}, {"visibility", "public"}};
        QCOMPARE(call("POST", "/rest/v1/decks", bobDeck, bob).status, 201);
        // Bob's deck makes the old path valid again, so a leftover object would now show up as
        // his. A missing object is answered with 400 here.
        QCOMPARE(send("GET", m_url + "/storage/v1/object/public/varnoquill-images/decks/" + deck + "/card_1.png", {}, {}).status, 400);
        QCOMPARE(send("GET", m_url + "/storage/v1/object/public/varnoquill-audio/decks/" + deck + "/card_1.mp3", {}, {}).status, 400);
        // The bytes go too, once the storage service next writes.
        QCOMPARE(upload("varnoquill-images/decks/" + deck + "/card_2.png", "bob's picture", "image/png", bob).status, 200);
        QVERIFY(!QFile::exists(file));
    }

    void aRetriedRefreshGetsTheActiveSession() {
        const QString email = uniqueEmail("retry");
        QVERIFY(!confirmedUser(email).isEmpty());
        const HostileAccessReply first = signIn(email, kHostileAccessPassword);
        // The token from the sign-in is kept for the whole test: it is used once to rotate, once
        // as the retry and once too late.
        const std::string original = first.text("refresh_token").toStdString();
        const HostileAccessReply rotated = call("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", original}});
        QCOMPARE(rotated.status, 200);
        // The reply was lost: the same token again answers the session's active token.
        const HostileAccessReply retried = call("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", original}});
        QCOMPARE(retried.status, 200);
        // The retry must not rotate a second time. It hands out the refresh token that the first
        // call created, so both replies lead to the same session state.
        QCOMPARE(retried.text("refresh_token"), rotated.text("refresh_token"));
        QCOMPARE(call("GET", "/auth/v1/user", nullptr, accessToken(retried)).status, 200);

        // Past the reuse window the same retry means the token leaked: the session ends.
        QVERIFY(su("UPDATE auth.refresh_tokens SET updated_at = now() - interval '11 seconds' WHERE revoked"));
        const HostileAccessReply late = call("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", original}});
        QCOMPARE(late.status, 400);
        QCOMPARE(late.text("error_code"), QStringLiteral("refresh_token_already_used"));
        {
            // The token that was active until now is refused as well: the late retry ends the
            // whole session, since the gateway cannot tell which of the two holders is the
            // rightful one.
            const HostileAccessReply reply = call("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", rotated.text("refresh_token").toStdString()}});
            QCOMPARE(reply.status, 400);
        }
        QCOMPARE(call("GET", "/auth/v1/user", nullptr, accessToken(retried)).text("error_code"), QStringLiteral("session_not_found"));
    }

    void extensionsAreNotRemoteProcedures() {
        // gen_salt belongs to pgcrypto. It can be called by URL only if its schema is among those
        // the data API publishes, so the extension has to sit in a schema of its own.
        QCOMPARE(suValue("SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'pgcrypto'").toString(),
                 QStringLiteral("extensions"));
        const QByteArray user = confirmedUser(uniqueEmail("rpc"));
        const HostileAccessReply r = call("POST", "/rest/v1/rpc/gen_salt", Json{{"type", "bf"}}, user);
        // A 404 and not a refusal: for the API the function does not exist, even for a signed-in
        // user.
        QCOMPARE(r.status, 404);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestHostileAccess)
#include "test_hostile_access.moc"
