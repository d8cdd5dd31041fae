// The review service and its file: due order, the summary, lenient reading of stored states,
// rating and clearing, and unreadable files kept aside.

#include "fakes.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/srs_service.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::waitTask;

namespace {

FlashcardDraft card(const QString& id) {
    return FlashcardDraft{.id = id, .question = QStringLiteral("Q"), .answer = QStringLiteral("A")};
}

QStringList ids(const QList<FlashcardDraft>& cards) {
    QStringList list;
    for (const auto& c : cards) list << c.id;
    return list;
}

SrsCardState state(const QString& id, Timestamp due) {
    return SrsCardState{.cardId = id,
                        .stability = 3,
                        .difficulty = 5,
                        .reps = 1,
                        .lapses = 0,
                        .lastReview = due.addDays(-3),
                        .due = due};
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

class TestSrsService final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        m_dir.emplace();
        m_path = m_dir->filePath(SrsStore::kFileName);
    }

    void dueOrderAndSummary() {
        FakeClock clock;
        ScriptedRandom random;
        SrsService service(std::make_unique<SrsStore>(m_path), clock, &random);
        waitTask(service.load());
        service.store().upsert(state(QStringLiteral("B"), clock.now().addDays(-1)));
        service.store().upsert(state(QStringLiteral("C"), clock.now().addDays(1)));
        service.store().upsert(state(QStringLiteral("D"), clock.now().addDays(-2)));
        const QList<FlashcardDraft> cards{card(QStringLiteral("C")), card(QStringLiteral("B")), card(QStringLiteral("A")),
                                          card(QStringLiteral("D")), card(QStringLiteral("E"))};
        // Never-reviewed cards first in deck order, then the reviewed ones by due time.
        QCOMPARE(ids(service.dueCards(cards)), QStringList({"A", "E", "D", "B"}));

        const SrsSummary summary = service.summarize(cards.mid(0, 3));
        QCOMPARE(summary.total, 3);
        QCOMPARE(summary.due, 2);
        QCOMPARE(summary.newCards, 1);
        QCOMPARE(summary.seen, 2);
        QVERIFY(summary.nextDue);
        QCOMPARE(*summary.nextDue, clock.now().addDays(1));
    }

    // Equal due times keep the order given, and a reviewed card due exactly at the epoch ranks with
    // the never-reviewed ones by its position; one due before the epoch comes first.
    void dueTiesKeepOrder() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const Timestamp epoch = Timestamp::fromMicros(0, false);
        const Timestamp yesterday = clock.now().addDays(-1);
        service.store().upsert(state(QStringLiteral("y1"), yesterday));
        service.store().upsert(state(QStringLiteral("y2"), yesterday));
        service.store().upsert(state(QStringLiteral("epoch"), epoch));
        service.store().upsert(state(QStringLiteral("before"), epoch.addMicros(-1)));
        const QList<FlashcardDraft> cards{card(QStringLiteral("y2")),    card(QStringLiteral("new1")),
                                          card(QStringLiteral("epoch")), card(QStringLiteral("y1")),
                                          card(QStringLiteral("new2")),  card(QStringLiteral("before"))};
        QCOMPARE(ids(service.dueCards(cards)), QStringList({"before", "new1", "epoch", "new2", "y2", "y1"}));
        // All new: the list as given.
        const QList<FlashcardDraft> fresh{card(QStringLiteral("n2")), card(QStringLiteral("n1"))};
        QCOMPARE(ids(service.dueCards(fresh)), QStringList({"n2", "n1"}));
    }

    // A state due exactly now is due; one a microsecond later is not.
    void dueBoundary() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        service.store().upsert(state(QStringLiteral("now"), clock.now()));
        service.store().upsert(state(QStringLiteral("later"), clock.now().addMicros(1)));
        QCOMPARE(ids(service.dueCards({card(QStringLiteral("later")), card(QStringLiteral("now"))})), QStringList{"now"});
        const SrsSummary summary = service.summarize({card(QStringLiteral("later")), card(QStringLiteral("now"))});
        QCOMPARE(summary.due, 1);
        QCOMPARE(*summary.nextDue, clock.now().addMicros(1));
    }

    void lenientReading_data() {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<bool>("reads");
        QTest::addColumn<int>("reps");
        QTest::addColumn<double>("stability");
        QTest::addColumn<QString>("cardId");
        const QByteArray times = R"("lastReview": "2026-03-01T09:15:00.000", "due": "2026-03-04T09:15:00.000")";
        QTest::addRow("reps 2.9 truncated")
            << (R"("x": {"cardId": "x", "stability": 1.5, "difficulty": 5, "reps": 2.9, "lapses": 0, )" + times + "}")
            << true << 2 << 1.5 << "x";
        QTest::addRow("stability as text")
            << (R"("x": {"cardId": "x", "stability": "3.5", "difficulty": 5, "reps": 1, "lapses": 0, )" + times + "}")
            << true << 1 << 3.5 << "x";
        QTest::addRow("no cardId member")
            << (R"("x": {"stability": 2, "difficulty": 5, "reps": "4", "lapses": 0, )" + times + "}") << true << 4
            << 2.0 << "x";
        QTest::addRow("cardId text differs from the member name")
            << (R"("x": {"cardId": "card-7", "stability": 2, "difficulty": 5, "reps": 1, "lapses": 0, )" + times + "}")
            << true << 1 << 2.0 << "card-7";
        QTest::addRow("empty cardId")
            << (R"("x": {"cardId": "", "stability": 2, "difficulty": 5, "reps": 1, "lapses": 0, )" + times + "}")
            << true << 1 << 2.0 << "x";
        QTest::addRow("due as number")
            << QByteArray(R"("x": {"cardId": "x", "stability": 2, "difficulty": 5, "reps": 1, "lapses": 0,
                             "lastReview": "2026-03-01T09:15:00.000", "due": 20260304})")
            << false << 0 << 0.0 << "";
        QTest::addRow("not an object") << QByteArray(R"("x": [1, 2])") << false << 0 << 0.0 << "";
    }
    void lenientReading() {
        QFETCH(QByteArray, member);
        QFETCH(bool, reads);
        QFETCH(int, reps);
        QFETCH(double, stability);
        QFETCH(QString, cardId);
        writeFile(m_path, R"({"version": 1, "cards": {)" + member + "}}");
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const auto read = service.store().stateFor(QStringLiteral("x"));
        QCOMPARE(read.has_value(), reads);
        if (reads) {
            QCOMPARE(read->reps, reps);
            QCOMPARE(read->stability, stability);
            QCOMPARE(read->cardId, cardId);
        } else {
            QCOMPARE(service.summarize({card(QStringLiteral("x"))}).newCards, 1);
        }
        QVERIFY(service.store().readProblem().isEmpty());
    }

    void emptyOrShapelessFileGivesEmptyMap_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("setAside");
        QTest::addRow("blank") << QByteArray("\n  \n") << false;
        QTest::addRow("valid JSON without cards") << QByteArray(R"({"version":1,"decks":[]})") << true;
        QTest::addRow("cards is a list") << QByteArray(R"({"version":1,"cards":[]})") << true;
        QTest::addRow("top level list") << QByteArray("[]") << true;
        QTest::addRow("not JSON") << QByteArray(R"({"cards": {"x": )") << true;
    }
    void emptyOrShapelessFileGivesEmptyMap() {
        QFETCH(QByteArray, text);
        QFETCH(bool, setAside);
        writeFile(m_path, text);
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        QCOMPARE(service.store().size(), 0);
        const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), setAside ? 1 : 0);
        QCOMPARE(!service.store().readProblem().isEmpty(), setAside);
        // A rating afterwards never overwrites what was set aside.
        waitTask(service.reviewCard(card(QStringLiteral("r")), ReviewRating::Good));
        if (setAside) QCOMPARE(files::readAll(m_dir->filePath(aside.first())).value(), text);
        QVERIFY(service.store().stateFor(QStringLiteral("r")));
    }

    void ratingTwiceKeepsOneState() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const SrsCardState first = waitTask(service.reviewCard(card(QStringLiteral("k")), ReviewRating::Good));
        clock.advanceDays(3);
        const SrsCardState second = waitTask(service.reviewCard(card(QStringLiteral("k")), ReviewRating::Again));
        QCOMPARE(second.reps, 2);
        QCOMPARE(second.lapses, 1);
        const Json file = json::parse(files::readAll(m_path).value());
        QCOMPARE(file["version"].get<int>(), 1);
        QCOMPARE(file["cards"].size(), size_t(1));
        QCOMPARE(SrsCardState::fromJson(file["cards"]["k"], QStringLiteral("k")), second);
        QVERIFY(!files::readAll(m_path)->contains('\n'));
    }

    void clearAllThenRating() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        waitTask(service.reviewCard(card(QStringLiteral("a")), ReviewRating::Easy));
        waitTask(service.reviewCard(card(QStringLiteral("b")), ReviewRating::Hard));
        waitTask(service.clearAll());
        QVERIFY(!QFile::exists(m_path));
        QCOMPARE(service.summarize({card(QStringLiteral("a")), card(QStringLiteral("b"))}).newCards, 2);
        waitTask(service.reviewCard(card(QStringLiteral("c")), ReviewRating::Good));
        const Json file = json::parse(files::readAll(m_path).value());
        QCOMPARE(file["cards"].size(), size_t(1));
        QVERIFY(file["cards"].contains("c"));
    }

    void saveBeforeLoadWritesNothing() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        service.store().upsert(state(QStringLiteral("x"), clock.now()));
        waitTask(service.save());
        QVERIFY(!QFile::exists(m_path));
    }

    void removeCardsKeepsOthersAndOrder() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        for (const char* id : {"a", "b", "c", "d"}) service.store().upsert(state(QString::fromLatin1(id), clock.now()));
        service.removeCards({QStringLiteral("b"), QStringLiteral("zz")});
        waitTask(service.save());
        const Json file = json::parse(files::readAll(m_path).value());
        QStringList order;
        for (auto it = file["cards"].begin(); it != file["cards"].end(); ++it) order << QString::fromStdString(it.key());
        QCOMPARE(order, QStringList({"a", "c", "d"}));
    }

private:
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestSrsService)
#include "test_srs_service.moc"
