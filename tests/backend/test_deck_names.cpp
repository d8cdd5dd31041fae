// Names made from a client's deck id: the worker's preview name is one-to-one with the id and stays
// in its folder, whatever the id holds; and an id that would leave the deck's own media folder is
// refused where a learner writes the deck row (run as the gateway runs her request).

#include "pg_cluster.h"
#include "storage_module.h"
#include "storage_names.h"

#include "platform/json.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

const QString kNamesLearnerId = QStringLiteral("5afe0000-0000-4000-8000-00000000000e");

// 64 four-byte characters: the longest id the schema takes, in the widest characters.
QString longestFourByteId() {
    QString id;
    for (int i = 0; i < 64; ++i) id += QStringLiteral("\U0001F600");
    return id;
}

}  // namespace

class TestDeckNames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void previewNamesAreOneToOneWithDeckIds();
    void deckIdsStayInTheirFolder_data();
    void deckIdsStayInTheirFolder();

private:
    PgCluster m_cluster;
    QSqlDatabase m_db;
};

void TestDeckNames::initTestCase() {
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    m_db = m_cluster.connect(PgCluster::Login::Superuser);
    QVERIFY(m_db.isOpen());
}

void TestDeckNames::cleanupTestCase() {
    m_db = QSqlDatabase();
    m_cluster.stop();
}

// Ids that differ only in characters a sanitiser would drop (or that spell out another id's
// escapes) never share a preview name, and every name is one plain segment in the previews folder
// that the storage takes as it is, within its length for every id the schema takes.
void TestDeckNames::previewNamesAreOneToOneWithDeckIds() {
    QStringList hostile;
    for (char16_t c = 0x01; c < 0x80; ++c)
        if (!QChar(c).isLetterOrNumber()) hostile << QString(QChar(c));
    hostile << QStringLiteral("\u0085") << QStringLiteral("\u00a0") << QStringLiteral("\u00e9") << QStringLiteral("e\u0301")
            << QStringLiteral("\u00df") << QStringLiteral("\u65e5") << QStringLiteral("\ufeff") << QStringLiteral("\U0001F600")
            << QStringLiteral("_7E") << QStringLiteral("_5F") << QStringLiteral("%7E") << QStringLiteral("%2F");
    const QStringList bases{QStringLiteral("demo-de-verbs"), QString(), QString(256, QLatin1Char('d')), QString(128, QChar(0xe9)),
                            longestFourByteId()};
    QSet<QString> ids;
    for (const QString& base : bases) {
        ids << base;
        const qsizetype middle = base.size() / 2 - (base.size() / 2 % 2);  // never inside a surrogate pair
        for (const QString& h : hostile)
            ids << base + h << h + base << base.left(middle) + h + base.mid(middle) << base + h + h << base + storagenames::segment(h);
    }
    QHash<QString, QString> owners;
    QStringList faults;
    for (const QString& id : std::as_const(ids)) {
        const QString name = storagenames::previewPath(id);
        if (const auto other = owners.constFind(name); other != owners.constEnd())
            faults << QStringLiteral("%1 and %2 share %3").arg(json::dumpText(Json(id)), json::dumpText(Json(*other)), name);
        owners.insert(name, id);
        if (!name.startsWith(QStringLiteral("previews/")) || name.count(QLatin1Char('/')) != 1 || !name.endsWith(QStringLiteral(".png")) ||
            StorageModule::normaliseName(name) != std::optional(name))
            faults << QStringLiteral("%1 leaves its folder: %2").arg(json::dumpText(Json(id)), name);
        if (id.toUtf8().size() <= 256 && name.toUtf8().size() > 1024) faults << QStringLiteral("%1 is too long for the storage").arg(name);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 5).join('\n')));
    QCOMPARE(owners.size(), ids.size());
}

void TestDeckNames::deckIdsStayInTheirFolder_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("accepted");
    QTest::addRow("a tilde") << QStringLiteral("folder-demo~") << true;
    QTest::addRow("dots inside") << QStringLiteral("..folder.demo..") << true;
    QTest::addRow("multibyte text") << QStringLiteral("\u65e5\u672c-\u00e9-\U0001F600") << true;
    QTest::addRow("256 bytes") << QString(256, QLatin1Char('f')) << true;
    QTest::addRow("256 bytes of four-byte characters") << longestFourByteId() << true;
    QTest::addRow("257 bytes") << QString(257, QLatin1Char('f')) << false;
    QTest::addRow("a slash") << QStringLiteral("folder-demo/inner") << false;
    QTest::addRow("a trailing slash") << QStringLiteral("folder-demo/") << false;
    QTest::addRow("a dot") << QStringLiteral(".") << false;
    QTest::addRow("two dots") << QStringLiteral("..") << false;
    QTest::addRow("a backslash") << QStringLiteral("folder\\demo") << false;
    QTest::addRow("a line feed") << QStringLiteral("folder-demo\n") << false;
    QTest::addRow("a unit separator") << QStringLiteral("folder\u001fdemo") << false;
    QTest::addRow("a delete") << QStringLiteral("folder\u007fdemo") << false;
    QTest::addRow("a next line") << QStringLiteral("folder\u0085demo") << false;
    QTest::addRow("empty") << QStringLiteral("") << false;
}

// Written by a learner as the gateway writes for her; an accepted id is not renamed to one that
// leaves the folder either.
void TestDeckNames::deckIdsStayInTheirFolder() {
    QFETCH(QString, id);
    QFETCH(bool, accepted);
    const auto asLearner = [this](const QString& sql, const QVariantList& binds) {
        QSqlQuery q(m_db);
        bool ok = q.exec(QStringLiteral("begin")) && q.exec(QStringLiteral("set local role authenticated"));
        q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, true)"));
        q.addBindValue(QStringLiteral(R"({"sub":"%1","role":"authenticated","app_metadata":{"role":"free"}})").arg(kNamesLearnerId));
        ok = ok && q.exec();
        q.prepare(sql);
        for (const QVariant& b : binds) q.addBindValue(b);
        ok = ok && q.exec();
        const QString error = q.lastError().nativeErrorCode();
        q.exec(ok ? QStringLiteral("commit") : QStringLiteral("rollback"));
        return ok ? QString() : error;
    };
    const auto count = [this](const QString& deck) {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("select count(*) from public.decks where id = ?"));
        q.addBindValue(deck);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    };
    const QString written = asLearner(QStringLiteral("insert into public.decks (id, topic, owner_id) values (?, 'Folders', ?)"), {id, kNamesLearnerId});
    QCOMPARE(written, accepted ? QString() : QStringLiteral("23514"));
    QCOMPARE(count(id), accepted ? 1 : 0);
    if (!accepted) return;
    const QString renamed = asLearner(QStringLiteral("update public.decks set id = 'folder-demo/' || id where id = ?"), {id});
    QCOMPARE(renamed, QStringLiteral("23514"));
    QCOMPARE(count(id), 1);
}

TIVORN_TEST_GUILESS_MAIN(TestDeckNames)
#include "test_deck_names.moc"
