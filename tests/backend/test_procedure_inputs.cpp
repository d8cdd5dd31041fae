// What one learner writes can never make another caller's procedure fail: every column a
// procedure parses out of rows clients wrote is bounded where it is written, and whatever lies
// inside the bounds the procedure answers. Checked as a property over each such column and each
// class of hostile value (the longest text, too many pieces, numbers past a double's range or
// below its smallest, not-a-number, control and multibyte characters, the wrong JSON type): the
// write, made as the gateway makes it, is either refused with the error naming the bound or
// stored, and then another learner's call of each procedure reading the column answers.
//
// Also: a learner's update of a shared category domain is the recording step and nothing else; a
// spend of nothing writes nothing and a cost is a bounded finite amount; the preview drawing
// right of catalogue decks that no account published; and an owner-set visibility left as it is
// in a learner's update of her deck.

#include "pg_cluster.h"
#include "platform/json.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

// The ids differ within their first eight characters because initTestCase builds each account's
// email from id.left(8). A new account needs its own prefix to get its own address.
const QString kWriter = QStringLiteral("a0a00000-0000-4000-8000-0000000000a1");
const QString kReader = QStringLiteral("b0b00000-0000-4000-8000-0000000000b2");
const QString kOwnerAccount = QStringLiteral("0c0c0000-0000-4000-8000-0000000000c3");

// The claims carry two roles. The top-level one is "authenticated" for each account, while
// app_metadata.role tells the owner from a learner. An id other than kOwnerAccount gets "free", so
// a new owner account has to be handled here as well as in the insert of initTestCase.
QString claimsOf(const QString& id) {
    return QStringLiteral(R"({"sub":"%1","role":"authenticated","aud":"authenticated","app_metadata":{"role":"%2"}})")
        .arg(id, id == kOwnerAccount ? QStringLiteral("owner") : QStringLiteral("free"));
}

// "[v,v,...]" with `count` copies of `value`.
QString vectorText(int count, const QString& value) {
    // The length of the text follows from both arguments, so a caller can tell which bound it
    // meets. 4097 copies of "0.5" take 4097 * 3 + 4096 + 2 = 16389 bytes, far below 131072, so
    // just the count is too high. 60000 copies of "0.001" take 360001 bytes and exceed both
    // bounds.
    QStringList values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) values << value;
    return u'[' + values.join(u',') + u']';
}

// A text embedding as the application writes one: 1536 numbers in -1..1.
QString realisticVector() {
    // The result is the same on each call, so a row stored with it and a query made from it hold
    // identical vectors. Element 0 is sin(0) = 0, which the bounds admit as the exception to the
    // smallest magnitude. The others stay within 0.05 either way, written with 17 digits so that a
    // double survives the round trip through text.
    QStringList values;
    for (int i = 0; i < 1536; ++i) values << QString::number(std::sin(i * 0.37) * 0.05, 'g', 17);
    return u'[' + values.join(u',') + u']';
}

// One case of the property: what is written, where it goes, and whether the write is to be stored.
// A case with an empty refusal has to be accepted, so the table checks that the bounds are not too
// tight as well as that they hold.
struct HostileValue {
    const char* why;
    const char* table;   // written by the writer: category_domains or decks
    const char* column;
    QString value;       // JSON text for jsonb columns
    QString refusal;     // empty: stored
};

// These texts are looked up with contains() in the first line of the database's message, so a
// change of wording or of a limit in the schema has to be repeated here.
const QString kEmbeddingRefusal = QStringLiteral(
    "An embedding is a list of at most 4096 numbers, each 0 or of a magnitude from 1e-150 to 1e6, in at most 131072 bytes of text.");
const QString kSamplesRefusal = QStringLiteral("sample_topics is a list of at most 6 texts of at most 1000 characters each.");
// Unlike the two sentences above, this is an identifier expected somewhere inside the database's
// message.
const QString kCategoryRefusal = QStringLiteral("decks_category_at_most_1024_bytes");

// Cases come in pairs on either side of a limit where there is one. The magnitudes follow from
// squaring: 1e200 squared is 1e400, past a double's range, and 1e-200 squared is 1e-400, which
// becomes 0, while 1e-150 squared is 1e-300 and still representable. Categories are limited in
// bytes (512 two-byte characters make exactly 1024), samples in characters (1000 three-byte
// characters pass). Words such as NaN are stored, so the procedures must cope with pieces that are
// not numbers.
QList<HostileValue> hostileValues() {
    const QString bigNumbers = vectorText(60000, QStringLiteral("0.001"));
    return {
        {"60,000 numbers", "category_domains", "embedding", bigNumbers, kEmbeddingRefusal},
        {"4,097 numbers", "category_domains", "embedding", vectorText(4097, QStringLiteral("0.5")), kEmbeddingRefusal},
        {"4,096 numbers", "category_domains", "embedding", vectorText(4096, QStringLiteral("-0.5")), {}},
        {"the application's embedding", "category_domains", "embedding", realisticVector(), {}},
        {"past a double's range", "category_domains", "embedding", QStringLiteral("[0.1,1e400]"), kEmbeddingRefusal},
        {"a square past a double's range", "category_domains", "embedding", QStringLiteral("[1e200]"), kEmbeddingRefusal},
        {"just past the largest", "category_domains", "embedding", QStringLiteral("[1000000.5]"), kEmbeddingRefusal},
        {"the largest", "category_domains", "embedding", QStringLiteral("[-1e6,1e6]"), {}},
        {"a square below a double's smallest", "category_domains", "embedding", QStringLiteral("[1e-200]"), kEmbeddingRefusal},
        {"the smallest", "category_domains", "embedding", QStringLiteral("[1e-150,0]"), {}},
        {"a subnormal", "category_domains", "embedding", QStringLiteral("[4.9e-324]"), kEmbeddingRefusal},
        {"hundreds of digits", "category_domains", "embedding", u'[' + QString(400, u'9') + u']', kEmbeddingRefusal},
        {"not-a-number and infinities", "category_domains", "embedding", QStringLiteral("[NaN,Infinity,-Infinity]"), {}},
        {"control and multibyte characters", "category_domains", "embedding", QStringLiteral("[\u0001,\u00e9\u4e2d,0.5]"), {}},
        {"one number in 131,073 bytes", "category_domains", "embedding", QStringLiteral("[0.5") + QString(131069, u' ') + u']',
         kEmbeddingRefusal},
        {"in parentheses with blanks", "category_domains", "embedding", QStringLiteral("(0.5, 0.25, 0.125)"), {}},
        {"seven samples", "category_domains", "sample_topics", QStringLiteral(R"(["a","b","c","d","e","f","g"])"), kSamplesRefusal},
        {"six samples", "category_domains", "sample_topics", QStringLiteral(R"(["a","b","c","d","e","f"])"), {}},
        {"a sample of 1,001 characters", "category_domains", "sample_topics", QStringLiteral("[\"%1\"]").arg(QString(1001, u'x')),
         kSamplesRefusal},
        {"a sample of 1,000 multibyte characters", "category_domains", "sample_topics",
         QStringLiteral("[\"%1\"]").arg(QString(1000, QChar(0x4e2d))), {}},
        {"a number as a sample", "category_domains", "sample_topics", QStringLiteral("[1]"), kSamplesRefusal},
        {"samples as an object", "category_domains", "sample_topics", QStringLiteral(R"({"a":"b"})"), kSamplesRefusal},
        {"a category of 1,025 bytes", "decks", "category", QString(1025, u'c'), kCategoryRefusal},
        {"a category of 1,024 bytes", "decks", "category", QString(512, QChar(0xe9)), {}},
        {"a category of 1,000 separators", "decks", "category", QString(1000, u'>'), {}},
        {"control characters in a category", "decks", "category", QStringLiteral("A\u0001 >\t> \u0002"), {}},
    };
}

// What one call of as() gave. On failure rows stays empty and error holds the message; a
// transaction that could not be started is reported the same way.
struct Outcome {
    bool ok = false;
    QString error;       // the database's message, first line
    QStringList rows;    // the first column of each row
};

}  // namespace

// Lets QTest::addColumn and QFETCH carry the struct in a QVariant. The macro specializes a Qt
// template, so it stands outside the anonymous namespace, and it comes before the first use of the
// type as a test column.
Q_DECLARE_METATYPE(HostileValue)

class TestProcedureInputs final : public QObject {
    Q_OBJECT

    PgCluster m_cluster;
    // Used for fixtures and for reading back what was stored. A superuser passes row-level
    // security, but triggers still fire for it, which is why rowsFromBeforeTheBoundsAreNotMatches
    // has to disable one.
    QSqlDatabase m_su;
    // Reserved for as(), which gives each call its own role and claims. A statement run on it
    // directly would have neither.
    QSqlDatabase m_gw;

    // Runs `sql` as a signed-in user (the gateway's login, role and claims), in a transaction of
    // its own that is kept when it succeeds.
    Outcome as(const QString& account, const QString& sql, const QVariantList& binds = {}) {
        // The role and the claims are set for the transaction alone, so nothing of one account is
        // left on the connection when the next call acts for another.
        Outcome out;
        if (!m_gw.transaction()) {
            out.error = m_gw.lastError().text();
            return out;
        }
        {
            // The block ends the life of both queries before the function returns, with the commit
            // or rollback still inside it. Moving that step below the block would free a prepared
            // statement while a failed transaction is still open, where the server refuses further
            // commands.
            QSqlQuery q(m_gw);
            // The role has to change before the caller's statement runs, or the statement would
            // run with the rights of the login itself. "set local" lasts until the transaction
            // ends.
            q.exec(QStringLiteral("set local role authenticated"));
            // The claims are JSON full of quotes, so they are bound rather than pasted into the
            // text. The final true makes the setting local to the transaction, like the role.
            q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, true)"));
            q.addBindValue(claimsOf(account));
            q.exec();
            QSqlQuery stmt(m_gw);
            stmt.prepare(sql);
            for (const QVariant& v : binds) stmt.addBindValue(v);
            if (!stmt.exec()) {
                // The first line holds the message proper; the lines a driver may add after it are
                // cut, so tests compare against the message alone.
                out.error = stmt.lastError().databaseText().section(u'\n', 0, 0);
            } else {
                out.ok = true;
                while (stmt.next()) out.rows << stmt.value(0).toString();
            }
            // Before the statements go: they are freed outside the failed transaction.
            if (out.ok) m_gw.commit();
            else m_gw.rollback();
        }
        return out;
    }

    // Gives the first column of the first row, an empty string when there is no row or the value
    // is null, and "error: ..." on failure. A fixture statement without a returning clause
    // therefore succeeds exactly when the result equals QString(), and a QCOMPARE against that
    // prints the database's error otherwise.
    QString su(const QString& sql, const QVariantList& binds = {}) {
        QSqlQuery q(m_su);
        bool done = false;
        if (binds.isEmpty()) {
            done = q.exec(sql);  // statements that cannot be prepared (alter table) too
        } else {
            q.prepare(sql);
            for (const QVariant& v : binds) q.addBindValue(v);
            done = q.exec();
        }
        if (!done) return QStringLiteral("error: ") + q.lastError().text();
        return q.next() ? q.value(0).toString() : QString();
    }

    // The reader's calls of every procedure that parses what the hostile values went into.
    void readerCallsAnswer(const char* why) {
        // Accepted hostile rows stay in the table under the same language and skill, so they
        // compete with Tenses here. Three of them carry this very vector: the application's
        // embedding and the two accepted sample lists. With Tenses that makes four equal rows for
        // a call that passes 5, so recount before adding further cases stored with
        // realisticVector().
        const Outcome match = as(kReader, QStringLiteral("select domain from public.match_category_domains(?, 5, 0.0, 'English', 'Grammar')"),
                                 {realisticVector()});
        // A failing check returns from this helper, not from the test that called it. The label
        // says which hostile value was written last, since the procedures' own errors would not.
        QVERIFY2(match.ok, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(why), match.error)));
        QVERIFY2(match.rows.contains(QStringLiteral("Tenses")), qPrintable(match.rows.join(u',')));
        // Both scopes are tried because each call has to answer with the hostile public decks in
        // place. The scope is pasted into the SQL text, which works because the two words are
        // constants without quotes.
        for (const char* scope : {"both", "public"}) {
            const Outcome goals = as(kReader, QStringLiteral("select category_path from public.browse_goal_index('%1', null, 24, 0)").arg(QLatin1String(scope)));
            QVERIFY2(goals.ok, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(why), goals.error)));
            const Outcome decks = as(kReader, QStringLiteral("select id from public.browse_decks_by_category('Study > Probe', '%1', null, 24, 0)").arg(QLatin1String(scope)));
            QVERIFY2(decks.ok, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(why), decks.error)));
            // An answer without an error is not enough: the ordinary deck from initTestCase must
            // still be found among whatever the writer stored.
            QVERIFY(decks.rows.contains(QStringLiteral("probe-deck")));
        }
    }

    // A learner's recording of the shared row "cd-shared" as a PATCH of these columns.
    Outcome record(const QString& account, int count, const QString& embedding, const QString& samples, const QString& extra = {}) {
        // The extra text is spliced in after the last assignment, so it must be empty or begin
        // with a comma, as in ", domain = 'Defaced'". "returning id" lets callers tell a stored
        // update from one that matched no row, which raises no error. A null QString as embedding
        // is bound as SQL null.
        return as(account, QStringLiteral("update public.category_domains set usage_count = ?, embedding = ?, sample_topics = ?::jsonb%1 "
                                          "where id = 'cd-shared' returning id")
                               .arg(extra),
                  {count, embedding, samples});
    }

private slots:
    void initTestCase() {
        // A failure in this method makes Qt Test skip the test functions, so the cluster's own
        // error is put in the message.
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
        m_su = m_cluster.connect(PgCluster::Login::Superuser);
        m_gw = m_cluster.connect(PgCluster::Login::Authenticator);
        QVERIFY(m_su.isOpen());
        QVERIFY2(m_gw.isOpen(), qPrintable(m_gw.lastError().text()));
        // The starting balance of 100 and total of 1.5 are asserted literally in
        // spendsOfNothingWriteNothing. The role is stored with the account as well as sent in the
        // claims, and the two have to agree with claimsOf().
        for (const QString& id : {kWriter, kReader, kOwnerAccount}) {
            QCOMPARE(su(QStringLiteral("insert into auth.users (id, email, raw_user_meta_data, raw_app_meta_data) "
                                       "values (?::uuid, ?, '{\"balance_tokens\": 100, \"total_spend_usd\": 1.5}', "
                                       "jsonb_build_object('role', case when ? then 'owner' else 'free' end))"),
                        {id, id.left(8) + QStringLiteral("@example.test"), id == kOwnerAccount}),
                     QString());
        }
        // The row that readerCallsAnswer looks for. It has the language, skill and vector of the
        // reader's query, so its absence from an answer means that other rows disturbed the
        // search.
        QCOMPARE(su(QStringLiteral("insert into public.category_domains (id, language, skill, domain, usage_count, sample_topics, embedding) "
                                   "values ('cd-tenses', 'English', 'Grammar', 'Tenses', 4, '[\"Past\"]', ?)"),
                    {realisticVector()}),
                 QString());
        // Inserted without an owner and as public, so that the reader can find it although she has
        // no tie to it.
        QCOMPARE(su(QStringLiteral("insert into public.decks (id, topic, category, visibility) values ('probe-deck', 'Probe', 'Study > Probe', 'public')")),
                 QString());
    }

    void cleanupTestCase() {
        // The handles are dropped before the cluster stops, so that no connection is held open to
        // a server that is going away.
        m_su = QSqlDatabase();
        m_gw = QSqlDatabase();
        m_cluster.stop();
    }

    void parsedColumnsNeverFailAnotherCaller_data() {
        QTest::addColumn<HostileValue>("hostile");
        // The column leads the row's name, so one case can be picked on the command line and a
        // failure shows which column it concerns.
        for (const HostileValue& v : hostileValues()) QTest::addRow("%s: %s", v.column, v.why) << v;
    }
    void parsedColumnsNeverFailAnotherCaller() {
        QFETCH(HostileValue, hostile);
        // The counter is static because Qt Test calls the function anew for each data row while
        // the rows written so far stay in the tables. The ids run hostile-1, hostile-2 and so on,
        // and the reader faces all values stored up to that point, not just the latest.
        static int written = 0;
        const QString id = QStringLiteral("hostile-%1").arg(++written);
        Outcome write;
        // Wrapping both sides compares the characters; comparing the two const char* directly
        // would compare addresses.
        if (QLatin1String(hostile.table) == QLatin1String("decks")) {
            write = as(kWriter, QStringLiteral("insert into public.decks (id, topic, category, visibility, owner_id) values (?, 'Hostile', ?, 'public', ?) returning id"),
                       {id, hostile.value, kWriter});
        } else {
            // One column takes the hostile value and the other a plainly valid one, so a refusal
            // can be put down to the column under test. The usage count is 1 because a learner's
            // new row must start there, and the id doubles as the domain to give each row its own
            // label.
            const bool samples = QLatin1String(hostile.column) == QLatin1String("sample_topics");
            write = as(kWriter, QStringLiteral("insert into public.category_domains (id, language, skill, domain, usage_count, sample_topics, embedding) "
                                               "values (?, 'English', 'Grammar', ?, 1, ?::jsonb, ?) returning id"),
                       {id, id, samples ? hostile.value : QStringLiteral("[\"x\"]"), samples ? realisticVector() : hostile.value});
        }
        // A refusal has to name the expected bound; a write that fails for some other reason does
        // not pass as one.
        if (hostile.refusal.isEmpty()) QVERIFY2(write.ok, qPrintable(write.error));
        else QVERIFY2(!write.ok && write.error.contains(hostile.refusal), qPrintable(write.error));
        // The reader's calls run after a refused write too, which shows that the refusal left
        // nothing behind to trip them.
        readerCallsAnswer(hostile.why);
    }

    // Rows stored before the bounds, outside them, are passed over by the search, not fatal to it.
    void rowsFromBeforeTheBoundsAreNotMatches() {
        // The bounds are enforced by this trigger for the superuser as well, so it is switched off
        // just for the insert below and is on again before the reader calls anything.
        QCOMPARE(su(QStringLiteral("alter table public.category_domains disable trigger category_domains_bounds")), QString());
        // Each row breaks a different bound: a number past a double's range, a number whose square
        // is, and 60000 readable numbers where 4096 is the limit.
        QCOMPARE(su(QStringLiteral("insert into public.category_domains (id, language, skill, domain, embedding) values "
                                   "('old-1', 'English', 'Grammar', 'Old overflow', '[1e400]'), "
                                   "('old-2', 'English', 'Grammar', 'Old square', '[1e200]'), "
                                   "('old-3', 'English', 'Grammar', 'Old long', ?)"),
                    {vectorText(60000, QStringLiteral("0.001"))}),
                 QString());
        QCOMPARE(su(QStringLiteral("alter table public.category_domains enable trigger category_domains_bounds")), QString());
        readerCallsAnswer("rows stored before the bounds");
        const Outcome match = as(kReader, QStringLiteral("select domain from public.match_category_domains(?, 100, 0.0, 'English', 'Grammar')"),
                                 {realisticVector()});
        QVERIFY(!match.rows.contains(QStringLiteral("Old overflow")) && !match.rows.contains(QStringLiteral("Old long")));
        // The caller's own query has the same bounds, and an error that says so.
        const Outcome own = as(kReader, QStringLiteral("select domain from public.match_category_domains('[1e400]', 5, 0.0, 'English', 'Grammar')"));
        QVERIFY(!own.ok);
        // The message starts with the argument's name rather than with "An embedding", so the
        // caller learns that her query was at fault and not a stored row.
        QVERIFY2(own.error.contains(QStringLiteral("query_embedding is a list of at most 4096 numbers")), qPrintable(own.error));
        // The later tests search the same language and skill, so these rows must not linger among
        // their candidates.
        QCOMPARE(su(QStringLiteral("delete from public.category_domains where id like 'old-%'")), QString());
    }

    // A learner's update of a row another account made: the recording step passes, anything it
    // cannot produce is refused and leaves the row as it was.
    void sharedDomainUpdatesAreTheRecordingStep_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("embedding");
        QTest::addColumn<QString>("samples");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("refusal");  // empty: stored
        // The numbers differ from the stored [0.5,0.25,0.125] but there are still three, since a
        // recording may move the embedding and must keep its length.
        const QString same = QStringLiteral("[0.4,0.2,0.1]");
        // The stored row has count 3 and samples a to f. A recording makes that 4, appends g and
        // drops a, the oldest, to stay at six: b to g.
        QTest::newRow("a recording") << 4 << same << R"(["b","c","d","e","f","g"])" << "" << "";
        QTest::newRow("a recording of a stored topic") << 4 << same << R"(["a","b","c","d","e","f"])" << "" << "";
        QTest::newRow("the count alone") << 4 << "[0.5,0.25,0.125]" << R"(["a","b","c","d","e","f"])" << "" << "";
        // Both the embedding and the samples are wrong here, and the expected text is that of the
        // embedding, so the case also pins which of the two is reported.
        QTest::newRow("the defacement") << 4 << "[0]" << R"(["defaced"])" << "" << "keeps the length of its embedding";
        QTest::newRow("samples replaced") << 4 << same << R"(["defaced"])" << "" << "appends its topic";
        // Six samples ending in the new topic, but b was dropped instead of a, so the count and
        // the last entry alone do not make a valid recording.
        QTest::newRow("a sample dropped") << 4 << same << R"(["a","c","d","e","f","g"])" << "" << "appends its topic";
        QTest::newRow("two topics appended") << 4 << same << R"(["c","d","e","f","g","h"])" << "" << "appends its topic";
        QTest::newRow("the count unchanged") << 3 << same << R"(["b","c","d","e","f","g"])" << "" << "raises its usage count by one";
        QTest::newRow("the count up by two") << 5 << same << R"(["b","c","d","e","f","g"])" << "" << "raises its usage count by one";
        QTest::newRow("the count lowered") << 2 << same << R"(["b","c","d","e","f","g"])" << "" << "raises its usage count by one";
        QTest::newRow("a longer embedding") << 4 << "[0.4,0.2,0.1,0.1]" << R"(["b","c","d","e","f","g"])" << "" << "keeps the length";
        // The null QString reaches the column as SQL null, unlike an empty text.
        QTest::newRow("the embedding removed") << 4 << QString() << R"(["b","c","d","e","f","g"])" << "" << "keeps the length";
        // Here the general bound on samples answers, not the rule about appending a topic.
        QTest::newRow("seven samples") << 4 << same << R"(["a","b","c","d","e","f","g"])" << "" << kSamplesRefusal;
        QTest::newRow("the label changed") << 4 << same << R"(["b","c","d","e","f","g"])" << ", domain = 'Defaced'" << "label";
        QTest::newRow("the language changed") << 4 << same << R"(["b","c","d","e","f","g"])" << ", language = 'French'" << "label";
    }
    void sharedDomainUpdatesAreTheRecordingStep() {
        QFETCH(int, count);
        QFETCH(QString, embedding);
        QFETCH(QString, samples);
        QFETCH(QString, extra);
        QFETCH(QString, refusal);
        // The row is rebuilt for each case, because an accepted update would otherwise change the
        // starting point of the next one.
        QCOMPARE(su(QStringLiteral("delete from public.category_domains where id = 'cd-shared'")), QString());
        QCOMPARE(su(QStringLiteral("insert into public.category_domains (id, language, skill, domain, usage_count, sample_topics, embedding) "
                                   "values ('cd-shared', 'English', 'Vocabulary', 'Food', 3, '[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]', '[0.5,0.25,0.125]')")),
                 QString());
        const Outcome updated = record(kReader, count, embedding, samples, extra);
        // The three columns are joined into one text so that a single comparison covers the whole
        // row, for instance 3 [0.5,0.25,0.125] ["a", "b"].
        const QString stored = su(QStringLiteral("select usage_count || ' ' || embedding || ' ' || sample_topics::text from public.category_domains where id = 'cd-shared'"));
        if (refusal.isEmpty()) {
            QVERIFY2(updated.ok && updated.rows.size() == 1, qPrintable(updated.error));
            // PostgreSQL prints jsonb with a blank after each comma, so the separators between the
            // quoted samples are widened to match: ["b","c"] becomes ["b", "c"]. The first arg()
            // fills %1 and the second call fills %2 and %3 together.
            QCOMPARE(stored, QStringLiteral("%1 %2 %3").arg(count).arg(embedding, QString::fromUtf8(json::dump(json::parse(samples)))).replace(QStringLiteral("\",\""), QStringLiteral("\", \"")));
        } else {
            QVERIFY2(!updated.ok && updated.error.contains(refusal), qPrintable(updated.error));
            QCOMPARE(stored, QStringLiteral(R"(3 [0.5,0.25,0.125] ["a", "b", "c", "d", "e", "f"])"));
        }
    }

    void ownersEditSharedDomains() {
        // The previous test leaves its last cd-shared behind, so it is removed before the insert
        // reuses the id.
        QCOMPARE(su(QStringLiteral("delete from public.category_domains where id = 'cd-shared'")), QString());
        QCOMPARE(su(QStringLiteral("insert into public.category_domains (id, language, skill, domain, usage_count, sample_topics, embedding) "
                                   "values ('cd-shared', 'English', 'Vocabulary', 'Food', 3, '[\"a\"]', '[0.5,0.25,0.125]')")),
                 QString());
        // Each change here would be refused to a learner: the count falls from 3 to 1, the
        // embedding shrinks from three numbers to two, the samples are replaced and the label
        // changes.
        const Outcome edited = record(kOwnerAccount, 1, QStringLiteral("[1,2]"), QStringLiteral(R"(["fixed"])"), QStringLiteral(", domain = 'Meals'"));
        QVERIFY2(edited.ok && edited.rows.size() == 1, qPrintable(edited.error));
        // The match reads the numbers of the embedding as written last.
        QCOMPARE(su(QStringLiteral("select vector::text from private.category_domain_rows where id = 'cd-shared'")), QStringLiteral("{1,2}"));
        // The bounds hold for owners too.
        const Outcome tooLong = record(kOwnerAccount, 1, vectorText(4097, QStringLiteral("1")), QStringLiteral(R"(["fixed"])"));
        QVERIFY2(!tooLong.ok && tooLong.error.contains(kEmbeddingRefusal), qPrintable(tooLong.error));
    }

    // One learner adds at most 200 rows, however she sends them (one statement of many rows, or
    // many statements); an owner adds beyond that, in one statement too. Nothing of a refused statement stays.
    void aLearnerAddsABoundedNumberOfDomains() {
        // Counted by who created the rows, read past the reader's own rights, so that the result
        // does not depend on what she may see.
        const auto added = [&] {
            return su(QStringLiteral("select count(*) from private.category_domain_rows where created_by = ?"), {kReader}).toInt();
        };
        // The binds are the label first and the number of rows second. The label ends up in the
        // domain, as in "row 3 of over", which lets the checks below find the rows of one
        // statement by their ending.
        const QString insert = QStringLiteral("insert into public.category_domains (language, skill, domain) "
                                              "select 'Bounded', 'Rows', 'row ' || g || ' of ' || ? from generate_series(1, ?) g returning id");
        const int before = added();
        // Fills the reader up to 199 whatever she had before, so the next single row is the 200th
        // and the limit is met exactly.
        const Outcome most = as(kReader, insert, {QStringLiteral("most"), 199 - before});
        QVERIFY2(most.ok, qPrintable(most.error));
        QVERIFY2(as(kReader, insert, {QStringLiteral("the last"), 1}).ok, "the 200th row");
        QCOMPARE(added(), 200);
        // One row too many and fifty too many in one statement must fail alike; the counts below
        // then show that not even part of the fifty was kept.
        for (const int rows : {1, 50}) {
            const Outcome over = as(kReader, insert, {QStringLiteral("over"), rows});
            QVERIFY2(!over.ok && over.error.contains(QStringLiteral("at most 200 category domains")), qPrintable(over.error));
        }
        QCOMPARE(added(), 200);
        QCOMPARE(su(QStringLiteral("select count(*) from public.category_domains where domain like '%of over'")), QStringLiteral("0"));
        // An owner is not bounded: 201 rows in one statement are stored.
        const Outcome owner = as(kOwnerAccount, insert, {QStringLiteral("an owner"), 201});
        QVERIFY2(owner.ok && owner.rows.size() == 201, qPrintable(owner.error));
        QCOMPARE(su(QStringLiteral("select count(*) from public.category_domains where domain like '%of an owner'")), QStringLiteral("201"));
        QCOMPARE(su(QStringLiteral("delete from public.category_domains where language = 'Bounded'")), QString());
    }

    // The match reads the candidates of its language and skill through the index, at most 200 of
    // them, and never the rows of others: a language of many rows costs nothing to another.
    void theMatchReadsOnlyItsCandidates() {
        // Rows 1 to 2000 are French Vocabulary and 2001 to 2300 English Grammar. That puts 300
        // rows, more than the 200 candidates, into the searched group, beside a far larger group
        // that must not be read.
        QCOMPARE(su(QStringLiteral("insert into public.category_domains (id, language, skill, domain, embedding) "
                                   "select 'many-' || g, case when g <= 2000 then 'French' else 'English' end, "
                                   "case when g <= 2000 then 'Vocabulary' else 'Grammar' end, 'many ' || g, '[0.5,0.5]' "
                                   "from generate_series(1, 2300) g")),
                 QString());
        // Refreshes the planner's statistics after the bulk insert, so that the plan is chosen for
        // the table as it now is.
        QCOMPARE(su(QStringLiteral("analyze public.category_domains")), QString());
        // pg_stat_xact_user_tables counts what the current transaction did, so both readings and
        // the search between them must share one transaction.
        QVERIFY(m_su.transaction());
        // Gives two numbers in one text: the sequential scans of the table and the rows fetched
        // from it through indexes.
        const auto read = [&] {
            return su(QStringLiteral("select coalesce(seq_scan, 0) || ' ' || coalesce(idx_tup_fetch, 0) from pg_stat_xact_user_tables "
                                     "where relid = 'public.category_domains'::regclass"));
        };
        const QStringList before = read().split(u' ');
        const QString found = su(QStringLiteral("select string_agg(domain, ',') from public.match_category_domains(?, 100, 0.0, 'English', 'Grammar')"),
                                 {realisticVector()});
        const QStringList after = read().split(u' ');
        // Ended before any check, as is the delete after it, so a failing check leaves neither an
        // open transaction nor the 2300 rows to later tests.
        m_su.rollback();
        QCOMPARE(su(QStringLiteral("delete from public.category_domains where id like 'many-%'")), QString());
        QVERIFY2(found.split(u',').contains(QStringLiteral("Tenses")), qPrintable(found));
        // A single sequential scan would raise this counter, so equality shows that the table was
        // reached through an index.
        QCOMPARE(after.value(0).toInt(), before.value(0).toInt());
        // More than 0 shows that the counter registered the search at all. The ceiling of 210 lies
        // below the 300 added rows of the group, so reading the whole group would fail as well.
        const int fetched = after.value(1).toInt() - before.value(1).toInt();
        // The 200 candidates, and any of them the join finds without readable numbers.
        QVERIFY2(fetched > 0 && fetched <= 210, qPrintable(QStringLiteral("%1 rows read").arg(fetched)));
    }

    void newSharedDomainsStartAtOneUse() {
        // The value lies in the count alone: the second insert has the same shape with a count of
        // 1 and goes through.
        const Outcome many = as(kWriter, QStringLiteral("insert into public.category_domains (language, skill, domain, usage_count, sample_topics, embedding) "
                                                        "values ('English', 'Grammar', 'Popular', 1000000, '[\"x\"]', '[0.1]') returning id"));
        QVERIFY2(!many.ok && many.error.contains(QStringLiteral("starts at a usage count of 1")), qPrintable(many.error));
        const Outcome one = as(kWriter, QStringLiteral("insert into public.category_domains (language, skill, domain, usage_count, sample_topics, embedding) "
                                                       "values ('English', 'Grammar', 'Modest', 1, '[\"x\"]', '[0.1]') returning id"));
        QVERIFY2(one.ok, qPrintable(one.error));
    }

    void spendsOfNothingWriteNothing() {
        // updated_at is part of the text, so an update that wrote the same metadata again would
        // still be noticed.
        const QString before = su(QStringLiteral("select raw_user_meta_data::text || updated_at::text from auth.users where id = ?::uuid"), {kWriter});
        const QString reservations = QStringLiteral("select count(*) from private.generation_reservations where user_id = ?");
        const QString held = su(reservations, {kWriter});
        for (int i = 0; i < 30; ++i) {
            // Even rounds ask for a cost of 0 and odd ones for 0.00001, an amount small enough to
            // be treated as nothing: the total is expected to stay at 1.5 in each round.
            const Outcome spent = as(kWriter, QStringLiteral("select spend_generation_tokens(0, ?::numeric)::text"), {i % 2 ? 0.00001 : 0.0});
            QVERIFY2(spent.ok, qPrintable(spent.error));
            const Json answer = json::parse(spent.rows.value(0));
            QCOMPARE(json::at(answer, "charged"), Json(true));
            // The balance is still the 100 from initTestCase, so no earlier test may spend as the
            // writer. The fallback of -1 makes a missing or non-numeric field fail the comparison.
            QCOMPARE(json::integer(json::at(answer, "balance_tokens")).value_or(-1), 100);
            QCOMPARE(json::number(json::at(answer, "total_spend_usd")).value_or(-1), 1.5);
            QVERIFY(json::at(answer, "reservation_id").is_null());
        }
        QCOMPARE(su(reservations, {kWriter}), held);
        QCOMPARE(su(QStringLiteral("select raw_user_meta_data::text || updated_at::text from auth.users where id = ?::uuid"), {kWriter}), before);
        // A spend of something still reserves it.
        const Outcome one = as(kWriter, QStringLiteral("select spend_generation_tokens(1, 0)::text"));
        QVERIFY2(one.ok, qPrintable(one.error));
        // The contrast that gives the check above its meaning: one token does add a reservation,
        // so the same query would have shown one for the empty spends.
        QCOMPARE(su(reservations, {kWriter}).toInt(), held.toInt() + 1);
    }

    void costsAreBoundedFiniteAmounts_data() {
        // The cost travels as text and is cast to numeric by the database. A double could not hold
        // 1e131071, and the words NaN and Infinity have to reach the procedure unaltered.
        QTest::addColumn<QString>("cost");
        QTest::addColumn<QString>("refusal");  // empty: charged
        QTest::newRow("10^131071") << QStringLiteral("1e131071") << "cost_usd must be at most 1000000.";
        QTest::newRow("just over the bound") << QStringLiteral("1000000.0001") << "cost_usd must be at most 1000000.";
        QTest::newRow("the bound") << QStringLiteral("1000000") << "";
        QTest::newRow("a cent") << QStringLiteral("0.01") << "";
        QTest::newRow("negative") << QStringLiteral("-0.01") << "cost_usd must be 0 or more.";
        QTest::newRow("not a number") << QStringLiteral("NaN") << "cost_usd must be a finite number.";
        QTest::newRow("infinite") << QStringLiteral("Infinity") << "cost_usd must be a finite number.";
    }
    void costsAreBoundedFiniteAmounts() {
        QFETCH(QString, cost);
        QFETCH(QString, refusal);
        // The reader pays one token for each accepted cost and one for each follow-up spend: two
        // accepted cases and seven follow-ups take 9 of her 100, so the balance does not run out
        // and blur the result.
        const Outcome spent = as(kReader, QStringLiteral("select spend_generation_tokens(1, ?::numeric)::text"), {cost});
        if (refusal.isEmpty()) {
            QVERIFY2(spent.ok, qPrintable(spent.error));
            QCOMPARE(json::at(json::parse(spent.rows.value(0)), "charged"), Json(true));
        } else {
            QVERIFY2(!spent.ok && spent.error.contains(refusal), qPrintable(spent.error));
        }
        // Whatever was asked, the total stays a plain number and the next spend goes through.
        const QString total = su(QStringLiteral("select raw_user_meta_data -> 'total_spend_usd' from auth.users where id = ?::uuid"), {kReader});
        QVERIFY2(total.size() < 32, qPrintable(total.left(64)));
        const Outcome next = as(kReader, QStringLiteral("select spend_generation_tokens(1, 0.01)::text"));
        QVERIFY2(next.ok, qPrintable(next.error));
    }

    // The worker may draw a preview picture for a deck of the catalogue: one that no account
    // published, or one an account allowed to generate on the backend published. A learner's own
    // deck without card pictures gets none.
    void previewDrawingRightsFollowThePublisher_data() {
        QTest::addColumn<QString>("owner");   // empty: no account
        QTest::addColumn<bool>("drawn");
        QTest::newRow("published by no account") << QString() << true;
        QTest::newRow("published by an owner") << kOwnerAccount << true;
        QTest::newRow("a learner's own deck") << kWriter << false;
    }
    void previewDrawingRightsFollowThePublisher() {
        QFETCH(QString, owner);
        QFETCH(bool, drawn);
        static int decks = 0;
        const QString deck = QStringLiteral("drawn-%1").arg(++decks);
        // nullif turns the empty owner of the first case into SQL null, the state of a deck that
        // belongs to no account.
        QCOMPARE(su(QStringLiteral("insert into public.decks (id, topic, owner_id, user_id, visibility) values (?, 'Drawn', nullif(?, ''), null, 'public')"),
                    {deck, owner}),
                 QString());
        // The same learner asks for the picture in each case, so the publisher of the deck is what
        // decides the outcome.
        const QString job = su(QStringLiteral("insert into public.generation_jobs (user_id, job_type, deck_id, request) "
                                              "values (?, 'deck_preview', ?, jsonb_build_object('deck_id', ?::text)) returning id"),
                               {kWriter, deck, deck});
        QVERIFY2(!job.startsWith(QStringLiteral("error")), qPrintable(job));
        // The function gives null when the drawing is allowed. coalesce replaces that with a
        // marker, because su() would return the same empty string for a null as for no row.
        const QString refusal = su(QStringLiteral("select coalesce(public.preview_drawing_refusal(?), '<drawn>')"), {job});
        QCOMPARE(refusal == QStringLiteral("<drawn>"), drawn);
    }

    // A learner saving her deck sends its visibility back as it is; one an owner set (curated)
    // passes unchanged, while setting it is an owner's.
    void ownerSetVisibilityPassesUnchanged() {
        // The superuser plants the curated state on the writer's deck, since she could not set it
        // herself.
        QCOMPARE(su(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility) values ('curated-own', 'Mine', ?, 'curated')"), {kWriter}),
                 QString());
        const Outcome saved = as(kWriter, QStringLiteral("update public.decks set topic = 'Renamed', visibility = 'curated' where id = 'curated-own' returning topic"));
        // Comparing the returned topic shows that the rest of the save took effect, and that
        // exactly one row was updated.
        QVERIFY2(saved.ok && saved.rows == QStringList{QStringLiteral("Renamed")}, qPrintable(saved.error));
        QCOMPARE(su(QStringLiteral("insert into public.decks (id, topic, owner_id, visibility) values ('plain-own', 'Mine', ?, 'private')"), {kWriter}),
                 QString());
        // The same value on a private deck is a change of visibility, so it is refused; the value
        // itself is not what is forbidden.
        const Outcome curated = as(kWriter, QStringLiteral("update public.decks set visibility = 'curated' where id = 'plain-own' returning id"));
        QVERIFY2(!curated.ok && curated.error.contains(QStringLiteral("visibility is private or public")), qPrintable(curated.error));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestProcedureInputs)
#include "test_procedure_inputs.moc"
