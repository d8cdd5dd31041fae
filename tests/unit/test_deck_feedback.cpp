// The readers of a deck's rating summary and of a listed report.

#include "models/deck_feedback.h"
#include "platform/json.h"

#include <QTest>
#include "test_main.h"


class TestDeckFeedback final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ratingSummary_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<double>("average");
        QTest::addColumn<int>("count");
        QTest::addRow("numbers") << Json{{"rating_avg", 3.5}, {"rating_count", 2}} << 3.5 << 2;
        QTest::addRow("numeric texts") << Json{{"rating_avg", " 4.25 "}, {"rating_count", "7"}} << 4.25 << 7;
        QTest::addRow("count truncates") << Json{{"rating_avg", 1}, {"rating_count", 2.9}} << 1.0 << 2;
        QTest::addRow("unreadable") << Json{{"rating_avg", "n/a"}, {"rating_count", "many"}} << 0.0 << 0;
        QTest::addRow("missing and null") << Json{{"rating_avg", nullptr}} << 0.0 << 0;
    }
    void ratingSummary() {
        QFETCH(Json, row);
        QFETCH(double, average);
        QFETCH(int, count);
        const DeckRatingSummary s = DeckRatingSummary::fromDeckRow(row);
        QCOMPARE(s.average, average);
        QCOMPARE(s.count, count);
        QVERIFY(!s.userRating);
    }

    void reportEntry() {
        const DeckReportEntry e = DeckReportEntry::fromJson(Json::parse(R"({"id": "r1", "deck_id": "d1", "reason": "Spam",
            "details": null, "created_at": "2025-03-01T10:00:00.5Z", "deck": {"topic": "Colours"}})"));
        QCOMPARE(e.deckId, QStringLiteral("d1"));
        QCOMPARE(e.topic, std::optional<QString>(QStringLiteral("Colours")));
        QCOMPARE(e.reason, QStringLiteral("Spam"));
        QVERIFY(e.createdAt);
        QCOMPARE(e.createdAt->toIso(), QStringLiteral("2025-03-01T10:00:00.500Z"));

        // A report whose deck is gone (or hidden) lists without a topic.
        const DeckReportEntry gone = DeckReportEntry::fromJson(Json{{"deck_id", "x"}, {"deck", nullptr}, {"created_at", "soon"}});
        QVERIFY(!gone.topic && !gone.createdAt);

        const DeckReportEntry bare = DeckReportEntry::fromJson(Json::object());
        QCOMPARE(bare.deckId, QString());
        QCOMPARE(bare.reason, QString());
        QVERIFY(!bare.topic && !bare.createdAt);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestDeckFeedback)
#include "test_deck_feedback.moc"
