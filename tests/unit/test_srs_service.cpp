// The review service and its file: due order, the summary, lenient reading of stored states,
// rating and clearing, and unreadable files kept aside.

#include "fakes.h"
#include "platform/files.h"
#include "platform/json.h"
#include "services/srs_service.h"
#include "wait_task.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <cmath>
#include <random>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#include "test_main.h"

using testsupport::waitTask;

namespace {

FlashcardDraft srsServiceCard(const QString& id) {
    return FlashcardDraft{.id = id, .question = QStringLiteral("Q"), .answer = QStringLiteral("A")};
}

QStringList srsServiceIds(const QList<FlashcardDraft>& cards) {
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

// The review file's text as inserting each state by its key gives it: a later state of the same
// UTF-8 key takes the earlier one's place.
QByteArray keyedInsertText(const QList<SrsCardState>& states) {
    Json cards = Json::object();
    for (const SrsCardState& s : states) cards[s.cardId.toStdString()] = s.toJson();
    return json::dump(Json{{"version", 1}, {"cards", cards}});
}

// One step of a sequence that the due index must follow.
struct IndexStep {
    enum Kind { Rate, Advance, Upsert, Remove, Clear, Burst } kind;
    int card = 0;  // position in the deck; -1 for an id outside it
    ReviewRating rating = ReviewRating::Good;
    qint64 minutes = 0;  // Advance: the clock; Upsert: due time from now
};

struct IndexCase {
    QStringList deck;  // card ids, repeats allowed
    qsizetype first = 0;
    qsizetype step = 1;
    QList<IndexStep> steps;
};

// The due positions and the summary worked out card by card from the store.
std::pair<std::vector<qsizetype>, SrsSummary> bruteForce(const QList<FlashcardDraft>& cards, qsizetype first,
                                                         qsizetype step, const SrsStore& store, Timestamp now) {
    std::vector<std::pair<qint64, qsizetype>> due;
    SrsSummary summary;
    for (qsizetype pos = first; pos < cards.size(); pos += step) {
        ++summary.total;
        const auto state = store.stateFor(cards[pos].id);
        if (!state) {
            ++summary.newCards;
            due.push_back({0, pos});
            continue;
        }
        ++summary.seen;
        if (state->due <= now) due.push_back({state->due.micros(), pos});
        else if (!summary.nextDue || state->due < *summary.nextDue) summary.nextDue = state->due;
    }
    summary.due = qint64(due.size());
    std::sort(due.begin(), due.end());
    std::vector<qsizetype> positions;
    for (const auto& [at, pos] : due) positions.push_back(pos);
    return {positions, summary};
}

void srsServiceWriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

Q_DECLARE_METATYPE(IndexCase)

class TestSrsService final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        m_dir.emplace();
        m_path = m_dir->filePath(SrsStore::kFileName);
    }
    void cleanup() {
        files::testing::setReadHook({});
        files::testing::setSpareHook({});
    }

    void dueOrderAndSummary() {
        FakeClock clock;
        ScriptedRandom random;
        SrsService service(std::make_unique<SrsStore>(m_path), clock, &random);
        waitTask(service.load());
        service.store().upsert(state(QStringLiteral("B"), clock.now().addDays(-1)));
        service.store().upsert(state(QStringLiteral("C"), clock.now().addDays(1)));
        service.store().upsert(state(QStringLiteral("D"), clock.now().addDays(-2)));
        const QList<FlashcardDraft> cards{srsServiceCard(QStringLiteral("C")), srsServiceCard(QStringLiteral("B")), srsServiceCard(QStringLiteral("A")),
                                          srsServiceCard(QStringLiteral("D")), srsServiceCard(QStringLiteral("E"))};
        // Never-reviewed cards first in deck order, then the reviewed ones by due time.
        QCOMPARE(srsServiceIds(service.dueCards(cards)), QStringList({"A", "E", "D", "B"}));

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
        const QList<FlashcardDraft> cards{srsServiceCard(QStringLiteral("y2")),    srsServiceCard(QStringLiteral("new1")),
                                          srsServiceCard(QStringLiteral("epoch")), srsServiceCard(QStringLiteral("y1")),
                                          srsServiceCard(QStringLiteral("new2")),  srsServiceCard(QStringLiteral("before"))};
        QCOMPARE(srsServiceIds(service.dueCards(cards)), QStringList({"before", "new1", "epoch", "new2", "y2", "y1"}));
        // All new: the list as given.
        const QList<FlashcardDraft> fresh{srsServiceCard(QStringLiteral("n2")), srsServiceCard(QStringLiteral("n1"))};
        QCOMPARE(srsServiceIds(service.dueCards(fresh)), QStringList({"n2", "n1"}));
    }

    // A state due exactly now is due; one a microsecond later is not.
    void dueBoundary() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        service.store().upsert(state(QStringLiteral("now"), clock.now()));
        service.store().upsert(state(QStringLiteral("later"), clock.now().addMicros(1)));
        QCOMPARE(srsServiceIds(service.dueCards({srsServiceCard(QStringLiteral("later")), srsServiceCard(QStringLiteral("now"))})), QStringList{"now"});
        const SrsSummary summary = service.summarize({srsServiceCard(QStringLiteral("later")), srsServiceCard(QStringLiteral("now"))});
        QCOMPARE(summary.due, 1);
        QCOMPARE(*summary.nextDue, clock.now().addMicros(1));
    }

    // The due index follows ratings, direct changes, removals and clearing exactly as a walk over
    // the store would see them, for whole decks, every other card and repeated ids.
    void dueIndexFollowsTheStore_data() {
        QTest::addColumn<IndexCase>("c");
        using S = IndexStep;
        const QStringList twelve{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
        const QList<S> mixed{{S::Rate, 0, ReviewRating::Again}, {S::Rate, 3, ReviewRating::Good},
                             {S::Rate, 5, ReviewRating::Easy},  {S::Advance, 0, {}, 2},
                             {S::Rate, 0, ReviewRating::Hard},  {S::Rate, 7, ReviewRating::Again},
                             {S::Advance, 0, {}, 60 * 24 * 3},  {S::Rate, 3, ReviewRating::Again},
                             {S::Upsert, 9, {}, -5},            {S::Upsert, 10, {}, -5},
                             {S::Upsert, 9, {}, 30},            {S::Rate, -1, ReviewRating::Good},
                             {S::Advance, 0, {}, 60 * 24 * 40}, {S::Rate, 11, ReviewRating::Good}};
        QTest::addRow("ratings across the due boundary") << IndexCase{twelve, 0, 1, mixed};
        QTest::addRow("every other card, from the second") << IndexCase{twelve, 1, 2, mixed};
        QTest::addRow("every other card, from the first") << IndexCase{twelve, 0, 2, mixed};
        QTest::addRow("an id twice in the deck")
            << IndexCase{{"a", "b", "a", "c", "b", "d"}, 0, 1,
                         {{S::Rate, 0, ReviewRating::Good}, {S::Upsert, 4, {}, -1}, {S::Advance, 0, {}, 60 * 24 * 9},
                          {S::Rate, 2, ReviewRating::Again}, {S::Upsert, 1, {}, 10}}};
        QTest::addRow("removal and clearing")
            << IndexCase{twelve, 0, 1,
                         {{S::Rate, 1, ReviewRating::Good}, {S::Upsert, 2, {}, -3}, {S::Remove, 1},
                          {S::Upsert, 4, {}, 3}, {S::Clear}, {S::Upsert, 2, {}, 1}, {S::Advance, 0, {}, 2}}};
        QTest::addRow("more changes than the store's log holds")
            << IndexCase{twelve, 0, 1,
                         {{S::Rate, 2, ReviewRating::Good}, {S::Burst, 0, {}, 1500}, {S::Upsert, 6, {}, -2},
                          {S::Burst, 0, {}, 3}}};
    }
    void dueIndexFollowsTheStore() {
        QFETCH(IndexCase, c);
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const QList<FlashcardDraft> deck = [&] {
            QList<FlashcardDraft> list;
            for (const QString& id : c.deck) list << srsServiceCard(id);
            return list;
        }();
        const auto idOf = [&](int position) { return position < 0 ? QStringLiteral("elsewhere") : deck[position].id; };
        const auto check = [&](int step) {
            const auto [positions, summary] = bruteForce(deck, c.first, c.step, service.store(), clock.now());
            QVERIFY2(service.duePositions(deck, c.first, c.step) == positions, qPrintable(QString::number(step)));
            QVERIFY2(service.summarize(deck, c.first, c.step) == summary, qPrintable(QString::number(step)));
        };
        check(-1);
        for (int i = 0; i < c.steps.size(); ++i) {
            const IndexStep& s = c.steps[i];
            switch (s.kind) {
            case IndexStep::Rate: waitTask(service.reviewCard(srsServiceCard(idOf(s.card)), s.rating)); break;
            case IndexStep::Advance: clock.advance(s.minutes * Timestamp::kMicrosPerMinute); break;
            case IndexStep::Upsert:
                service.store().upsert(state(idOf(s.card), clock.now().addMicros(s.minutes * Timestamp::kMicrosPerMinute)));
                break;
            case IndexStep::Remove: service.removeCards({idOf(s.card)}); break;
            case IndexStep::Clear: waitTask(service.clearAll()); break;
            case IndexStep::Burst:
                // Many changes in a row, spread over the deck and beyond it, due on both sides of now.
                for (qint64 k = 0; k < s.minutes; ++k) {
                    const QString id = k % 5 == 0 ? QStringLiteral("other-%1").arg(k) : deck[k % deck.size()].id;
                    service.store().upsert(state(id, clock.now().addMicros((k % 7 - 3) * Timestamp::kMicrosPerMinute)));
                }
                break;
            }
            check(i);
        }
        // The index shares the deck's list: it never copies the cards.
        QVERIFY(!deck.isDetached());
        // A list equal to the deck but not the same one gets its own, equally correct answer.
        QList<FlashcardDraft> copy;
        for (const FlashcardDraft& each : deck) copy << each;
        QVERIFY(service.duePositions(copy, c.first, c.step) == bruteForce(deck, c.first, c.step, service.store(), clock.now()).first);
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
        srsServiceWriteFile(m_path, R"({"version": 1, "cards": {)" + member + "}}");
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
            QCOMPARE(service.summarize({srsServiceCard(QStringLiteral("x"))}).newCards, 1);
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
        srsServiceWriteFile(m_path, text);
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        QCOMPARE(service.store().size(), 0);
        const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), setAside ? 1 : 0);
        QCOMPARE(!service.store().readProblem().isEmpty(), setAside);
        // A rating afterwards never overwrites what was set aside.
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("r")), ReviewRating::Good));
        if (setAside) QCOMPARE(files::readAll(m_dir->filePath(aside.first())).value(), text);
        QVERIFY(service.store().stateFor(QStringLiteral("r")));
    }

    void ratingTwiceKeepsOneState() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const SrsCardState first = waitTask(service.reviewCard(srsServiceCard(QStringLiteral("k")), ReviewRating::Good));
        clock.advanceDays(3);
        const SrsCardState second = waitTask(service.reviewCard(srsServiceCard(QStringLiteral("k")), ReviewRating::Again));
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
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("a")), ReviewRating::Easy));
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("b")), ReviewRating::Hard));
        waitTask(service.clearAll());
        QVERIFY(!QFile::exists(m_path));
        QCOMPARE(service.summarize({srsServiceCard(QStringLiteral("a")), srsServiceCard(QStringLiteral("b"))}).newCards, 2);
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("c")), ReviewRating::Good));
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

    // The file lists the states in the order their ids first arrived, a later rating keeping its
    // place, and reads back into the same text.
    void fileKeepsFirstArrivalOrder() {
        FakeClock clock;
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        const QStringList ids{"d", "b", "\u00e9t\u00e9", "a", "card with spaces", "c"};
        for (const QString& id : ids) service.store().upsert(state(id, clock.now()));
        const SrsCardState rated = waitTask(service.reviewCard(srsServiceCard(QStringLiteral("b")), ReviewRating::Easy));
        const QByteArray text = files::readAll(m_path).value();
        QCOMPARE(text, service.store().encode());
        const Json file = json::parse(text);
        QCOMPARE(file.begin().key(), std::string("version"));
        QStringList order;
        for (auto it = file["cards"].begin(); it != file["cards"].end(); ++it) order << QString::fromStdString(it.key());
        QCOMPARE(order, ids);
        QCOMPARE(SrsCardState::fromJson(file["cards"]["b"], QStringLiteral("b")), rated);
        QCOMPARE(SrsCardState::fromJson(file["cards"]["a"], QStringLiteral("a")), state(QStringLiteral("a"), clock.now()));

        SrsStore reread(m_path);
        waitTask(reread.load());
        QCOMPARE(reread.size(), ids.size());
        QCOMPARE(reread.encode(), text);
    }

    // The file's text is what inserting each state by its key gives, ids whose UTF-8 forms
    // coincide (lone surrogates) included: the later state in the earlier one's place.
    void encodeMatchesKeyedInsert_data() {
        QTest::addColumn<QStringList>("ids");
        const QString high(QChar(0xD800)), low(QChar(0xDC00));
        QTest::addRow("plain ids") << QStringList{"z", "a", "m", "a"};
        QTest::addRow("lone surrogates") << QStringList{"x", high, "y", low, QStringLiteral("\uFFFD"), "?", high + "a"};
        QTest::addRow("none") << QStringList{};
    }
    void encodeMatchesKeyedInsert() {
        QFETCH(QStringList, ids);
        FakeClock clock;
        SrsStore store(m_path);
        waitTask(store.load());
        QList<SrsCardState> upserted;
        const auto keyedInsert = [&upserted] { return keyedInsertText(upserted); };
        for (qsizetype i = 0; i < ids.size(); ++i) {
            SrsCardState s = state(ids[i], clock.now());
            s.reps = int(i) + 1;
            store.upsert(s);
            upserted << s;
        }
        QCOMPARE(store.encode(), keyedInsert());
        // Written again after a change, a removal and an addition: only what is there now, as it is now.
        if (!ids.isEmpty()) {
            upserted.last().lapses = 4;
            store.upsert(upserted.last());
            upserted << state(QStringLiteral("added"), clock.now().addDays(2));
            store.upsert(upserted.last());
            store.removeMany({ids.first()});
            upserted.removeIf([&ids](const SrsCardState& s) { return s.cardId == ids.first(); });
        }
        QCOMPARE(store.encode(), keyedInsert());
    }

    // Written again and again as states change, arrive and go, the text stays what inserting each
    // state by its key gives: states whose text grows or shrinks, several changes between two
    // writes (one state twice), more changes than the change log holds, writes with nothing
    // changed, and a removal or an emptying between writes.
    void encodeStaysExactAcrossWrites() {
        FakeClock clock;
        SrsStore store(m_path);
        waitTask(store.load());
        QList<SrsCardState> upserted;
        const auto keyedInsert = [&upserted] { return keyedInsertText(upserted); };
        const auto set = [&](SrsCardState s) {
            store.upsert(s);
            const auto at = std::find_if(upserted.begin(), upserted.end(), [&s](const SrsCardState& u) { return u.cardId == s.cardId; });
            if (at == upserted.end()) upserted << s; else *at = s;
        };
        std::mt19937 gen(11);
        const auto pick = [&gen](qsizetype n) { return qsizetype(std::uniform_int_distribution<qsizetype>(0, n - 1)(gen)); };
        int next = 0;
        // Each round: {states changed, states added, removed (0/1), emptied (0/1)}.
        const QList<std::array<int, 4>> rounds{{0, 5, 0, 0}, {1, 0, 0, 0},   {3, 2, 0, 0},    {0, 0, 0, 0},
                                               {2, 0, 1, 0}, {4, 1, 0, 0},   {1500, 3, 0, 0}, {1, 1, 0, 0},
                                               {0, 0, 0, 1}, {0, 2, 0, 0},   {2, 0, 0, 0}};
        for (const auto& [changes, additions, removal, emptied] : rounds) {
            for (int i = 0; i < changes && !upserted.isEmpty(); ++i) {
                SrsCardState s = upserted[pick(upserted.size())];
                // Lengths change both ways: 1 to 6 digits of reps, a stability with or without a fraction.
                s.reps = int(std::pow(10, pick(6))) + int(pick(9));
                s.stability = pick(2) ? 2.5 + double(pick(100)) : double(pick(9));
                set(s);
                if (i == 0) set(s);  // the same state twice in one round
            }
            for (int i = 0; i < additions; ++i) set(state(QStringLiteral("card-%1").arg(next++), clock.now()));
            if (removal && upserted.size() > 1) {
                const QString gone = upserted[pick(upserted.size())].cardId;
                store.removeMany({gone});
                upserted.removeIf([&gone](const SrsCardState& s) { return s.cardId == gone; });
            }
            if (emptied) {
                waitTask(store.clear());
                upserted.clear();
            }
            QCOMPARE(store.encode(), keyedInsert());
            // Every state changed in turn, a write after each: a place left wrong by the round's
            // write shows when a state next to it is written again.
            for (qsizetype i = 0; i < upserted.size(); ++i) {
                SrsCardState s = upserted[i];
                s.lapses += 1 + int(i % 3) * 100;
                set(s);
                QCOMPARE(store.encode(), keyedInsert());
            }
        }
        // An id of broken UTF-16 arriving after a removal, at a place an earlier write held.
        waitTask(store.clear());
        upserted.clear();
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("\uFFFD"), QStringLiteral("?")})
            set(state(id, clock.now()));
        QCOMPARE(store.encode(), keyedInsert());
        store.removeMany({QStringLiteral("a")});
        upserted.removeFirst();
        set(state(QString(QChar(0xD800)), clock.now().addDays(3)));
        QCOMPARE(store.encode(), keyedInsert());
    }

    // A file found at the start is written after its first change as inserting each state by its
    // key gives it, whether the write comes at once or after the store has had its time, and
    // however the file wrote its values: what was read, with the change, never the file's own
    // text or a state it dropped.
    void aLoadedFileIsWrittenExactly_data() {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<bool>("settled");  // the store's file thread idle before the first change
        const QByteArray times = R"("lastReview": "2026-03-01T09:15:00.000", "due": "2026-03-04T09:15:00.000")";
        const QByteArray plain = R"("a": {"cardId": "a", "stability": 2, "difficulty": 5, "reps": 1, "lapses": 0, )" + times +
                                 R"(}, "b": {"cardId": "b", "stability": 3.25, "difficulty": 4, "reps": 12, "lapses": 2, )" + times +
                                 R"(}, "c": {"cardId": "c", "stability": 7, "difficulty": 6, "reps": 3, "lapses": 1, )" + times + "}";
        const QByteArray lenient =
            R"("a": {"cardId": "a", "stability": "2.50", "difficulty": 5, "reps": 2.9, "lapses": "0", )" + times +
            R"(}, "gone": {"cardId": "gone", "stability": 1, "difficulty": 5, "reps": 1, "lapses": 0, "lastReview": 1, "due": 2},)"
            R"( "b": {"cardId": "b", "stability": 1e0, "difficulty": 4.000, "reps": 99999999999999999999, "lapses": 1,)"
            R"( "lastReview": "2026-03-01T08:15:00Z", "due": "2026-03-04T08:15:00Z"}, "c": {"cardId": "c", "stability": 7,)"
            R"( "difficulty": 6, "reps": 3, "lapses": 1, "extra": [1, 2], )" + times + "}";
        QTest::addRow("plain, at once") << plain << false;
        QTest::addRow("plain, settled") << plain << true;
        QTest::addRow("lenient values and a dropped state, at once") << lenient << false;
        QTest::addRow("lenient values and a dropped state, settled") << lenient << true;
    }
    void aLoadedFileIsWrittenExactly() {
        QFETCH(QByteArray, members);
        QFETCH(bool, settled);
        srsServiceWriteFile(m_path, R"({"version": 1, "cards": {)" + members + "}}");
        FakeClock clock;
        SrsStore store(m_path);
        waitTask(store.load());
        if (settled) QCOMPARE(store.flush(), QString());
        QList<SrsCardState> expected;
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
            const auto read = store.stateFor(id);
            QVERIFY2(read, qPrintable(id));
            expected << *read;
        }
        QVERIFY(!store.stateFor(QStringLiteral("gone")));
        const auto fileText = [this] {
            QFile f(m_path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // Rounds of changes: the middle state, a new one, the first and the last, each written.
        const QList<QList<int>> rounds{{1}, {3}, {0, 2}, {1, 3, 1}};
        for (const QList<int>& round : rounds) {
            for (const int at : round) {
                if (at == expected.size()) expected << state(QStringLiteral("new-%1").arg(at), clock.now());
                expected[at].lapses += 1000;
                expected[at].stability += 0.125;
                store.upsert(expected[at]);
            }
            waitTask(store.save());
            QCOMPARE(fileText(), keyedInsertText(expected));
        }
    }

    // The first write after a load patches the text the load encoded on the file thread; the file
    // it gives is the one a whole encode of the map gives, byte for byte: whether that encoding is
    // done when the write is asked for or still held, and when a state was removed in between (the
    // text the load made is then stale). The write after it, a patch of the first, too.
    void firstWriteAfterALoadIsAWholeEncode_data() {
        QTest::addColumn<bool>("held");     // the load's encoding not yet done when the write comes
        QTest::addColumn<bool>("removal");  // a state removed before the first write
        QTest::addRow("settled") << false << false;
        QTest::addRow("held") << true << false;
        QTest::addRow("settled, after a removal") << false << true;
        QTest::addRow("held, after a removal") << true << true;
    }
    void firstWriteAfterALoadIsAWholeEncode() {
        QFETCH(bool, held);
        QFETCH(bool, removal);
        FakeClock clock;
        QList<SrsCardState> expected;
        {
            SrsStore writer(m_path);
            waitTask(writer.load());
            for (int i = 0; i < 6; ++i) {
                expected << state(QStringLiteral("card-%1").arg(i), clock.now().addDays(i));
                writer.upsert(expected.last());
            }
            waitTask(writer.save());
        }
        QSemaphore entered, gate;
        if (held) {
            files::testing::setSpareHook([&entered, &gate](const QString&) {
                entered.release();
                gate.acquire();
            });
        }
        SrsStore store(m_path);
        waitTask(store.load());
        if (held) entered.acquire();  // the file thread holds the load's work, not yet encoded
        else QCOMPARE(store.flush(), QString());
        if (removal) {
            store.removeMany({expected[1].cardId});
            expected.removeAt(1);
        }
        expected[2].lapses = 12345;  // a longer text than before
        expected[2].stability = 0.5;
        store.upsert(expected[2]);
        expected << state(QStringLiteral("card-new"), clock.now());
        store.upsert(expected.last());
        QCoro::Task<> first = store.save();
        if (held) gate.release();
        waitTask(std::move(first));
        QCOMPARE(files::readAll(m_path).value(), keyedInsertText(expected));

        expected[0].reps = 7;
        store.upsert(expected[0]);
        waitTask(store.save());
        QCOMPARE(files::readAll(m_path).value(), keyedInsertText(expected));
    }

#ifdef Q_OS_LINUX
    // The file is written through a spare kept beside it (the text before last): it and its folder
    // are the owner's alone, even when they were found wider, and clearing takes them with the file.
    void theSpareIsTheOwnersAloneAndGoesWithTheFile() {
        FakeClock clock;
        const QString spare = files::sparePath(m_path);
        const QString folder = QFileInfo(spare).absolutePath();
        QVERIFY(folder.startsWith(m_dir->path()));
        QVERIFY(QDir().mkpath(folder));
        srsServiceWriteFile(spare, "left over");
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(spare).constData(), 0644), 0);
        const auto modeOf = [](const QString& path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };

        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("a")), ReviewRating::Good));
        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("b")), ReviewRating::Good));
        const Json file = json::parse(files::readAll(m_path).value());
        QCOMPARE(json::at(file, "cards").size(), size_t(2));
        QVERIFY(QFile::exists(spare));
        QCOMPARE(modeOf(m_path), 0600);
        QCOMPARE(modeOf(spare), 0600);
        QCOMPARE(modeOf(folder), 0700);

        waitTask(service.clearAll());
        QVERIFY(!QFile::exists(m_path));
        QVERIFY(!QFileInfo::exists(spare));
        QVERIFY(!QFileInfo::exists(folder));
    }
#endif

    // A file that cannot be opened is moved aside untouched; ratings then go to a new file.
    void unopenableFileIsSetAsideAndNeverOverwritten() {
        FakeClock clock;
        {
            SrsService before(std::make_unique<SrsStore>(m_path), clock);
            waitTask(before.load());
            waitTask(before.reviewCard(srsServiceCard(QStringLiteral("old")), ReviewRating::Good));
        }
        const QByteArray original = files::readAll(m_path).value();
        const QString path = m_path;
        files::testing::setReadHook([path](const QString& read) { return read != path; });
        SrsService service(std::make_unique<SrsStore>(m_path), clock);
        waitTask(service.load());
        files::testing::setReadHook({});
        QCOMPARE(service.store().size(), 0);
        const QStringList aside = QDir(m_dir->path()).entryList({QStringLiteral("srs_state.json.unreadable-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QVERIFY(service.store().readProblem().contains(aside.first()));
        QCOMPARE(files::readAll(m_dir->filePath(aside.first())).value(), original);

        waitTask(service.reviewCard(srsServiceCard(QStringLiteral("new")), ReviewRating::Good));
        QCOMPARE(files::readAll(m_dir->filePath(aside.first())).value(), original);
        const Json file = json::parse(files::readAll(m_path).value());
        QVERIFY(file["cards"].contains("new"));
        QVERIFY(!file["cards"].contains("old"));
    }

private:
    std::optional<QTemporaryDir> m_dir;
    QString m_path;
};

TIVORN_TEST_GUILESS_MAIN(TestSrsService)
#include "test_srs_service.moc"
