/*
 * Checks how a card's review state is written to JSON and read back, how loosely stored values may
 * be spelled and still be read, and how rating texts and grades match the rating values. The
 * reading tests start from one valid object, spoil or respell part of it, and pass it to fromJson
 * with a fallback id. Some look only at whether a state comes back, others at the values it holds.
 * No test depends on another having run first.
 */
#include "models/srs_card_state.h"
#include "platform/json.h"

#include <QTest>

#include <limits>
#include <string_view>
#include "test_main.h"

namespace {

// Builds a new object on each call, so a test can erase or overwrite members freely. Its members
// must all stay readable: otherwise the rows that expect a refusal would pass for the wrong
// reason.
Json sample() {
    return Json::parse(R"({"cardId":"c1","stability":2.3065,"difficulty":2.12,"reps":1,"lapses":0,
                           "lastReview":"2026-03-01T09:15:00.000","due":"2026-03-03T09:15:00.000"})");
}

}  // namespace

class TestSrsCardState final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ratingTexts() {
        // The order matters: the counter below expects grades 1 to 4 in this sequence, so Again is
        // 1 and Easy is 4.
        const QList<std::pair<ReviewRating, QString>> all{{ReviewRating::Again, "again"},
                                                          {ReviewRating::Hard, "hard"},
                                                          {ReviewRating::Good, "good"},
                                                          {ReviewRating::Easy, "easy"}};
        int g = 1;
        for (const auto& [rating, text] : all) {
            QCOMPARE(toString(rating), text);
            QCOMPARE(reviewRatingFromString(text), std::optional(rating));
            QCOMPARE(grade(rating), g++);
        }
        // Matching is case-sensitive, and an unknown text gives no rating instead of a default
        // one.
        QCOMPARE(reviewRatingFromString(u"Good"), std::nullopt);
    }

    void writesKeysInOrderAsLocalTime() {
        SrsCardState s;
        s.cardId = QStringLiteral("c1");
        s.stability = 2.3065;
        s.difficulty = 2.12;
        s.reps = 1;
        s.lapses = 0;
        s.lastReview = *Timestamp::parse(u"2026-03-01T09:15:00.000");
        // Two days and 5 microseconds after 09:15 on the 1st is 09:15:00.000005 on the 3rd. The
        // extra microseconds show that the fraction grows from three digits to six when
        // milliseconds cannot hold it.
        s.due = Timestamp::fromMicros(s.lastReview.micros() + 2 * Timestamp::kMicrosPerDay + 5, true);  // UTC kind
        QCOMPARE(json::dumpText(s.toJson()),
                 QStringLiteral(R"({"cardId":"c1","stability":2.3065,"difficulty":2.12,"reps":1,"lapses":0,)"
                                R"("lastReview":"2026-03-01T09:15:00.000","due":"2026-03-03T09:15:00.000005"})"));
        const auto back = SrsCardState::fromJson(s.toJson(), QStringLiteral("c1"));
        QVERIFY(back);
        // The written times carry no zone, so this holds only if the reader takes them as local
        // time, as the writer did.
        QCOMPARE(*back, s);
    }

    void lenientReader_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("valueJson");  // empty: remove the key
        QTest::addColumn<bool>("reads");
        QTest::addRow("reps as a fraction") << "reps" << "2.9" << true;
        QTest::addRow("reps as negative fraction") << "reps" << "-2.9" << true;
        QTest::addRow("reps as text") << "reps" << R"(" 4 ")" << true;
        // A fraction is cut off when it is a JSON number but refused when it is text: 2.9 reads,
        // "4.5" does not.
        QTest::addRow("reps as fractional text") << "reps" << R"("4.5")" << false;
        QTest::addRow("reps as boolean") << "reps" << "true" << false;
        QTest::addRow("stability as text") << "stability" << R"("3.5")" << true;
        QTest::addRow("stability as words") << "stability" << R"("many")" << false;
        QTest::addRow("stability not finite") << "stability" << R"("nan")" << false;
        QTest::addRow("difficulty missing") << "difficulty" << "" << false;
        QTest::addRow("due as a number") << "due" << "1700000000" << false;
        QTest::addRow("due with zone") << "due" << R"("2026-03-03T08:15:00Z")" << true;
        QTest::addRow("lastReview garbage") << "lastReview" << R"("soon")" << false;
    }
    void lenientReader() {
        QFETCH(QString, key);
        QFETCH(QString, valueJson);
        QFETCH(bool, reads);
        Json j = sample();
        // Empty can stand for removal because it is never valid JSON; an empty JSON string would
        // still have its two quotes.
        if (valueJson.isEmpty()) j.erase(key.toStdString());
        else j[key.toStdString()] = Json::parse(valueJson.toStdString());
        QCOMPARE(SrsCardState::fromJson(j, QStringLiteral("c1")).has_value(), reads);
    }

    // Counts are 64-bit: one past that range reads as its nearer end, and the state stays.
    void countsReadAs64Bits_data() {
        QTest::addColumn<QString>("valueJson");
        // No count means that the whole state is refused, not just the one member.
        QTest::addColumn<std::optional<qint64>>("count");
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        constexpr qint64 kMin = std::numeric_limits<qint64>::min();
        QTest::addRow("past 32 bits") << "3000000000" << std::optional<qint64>(3'000'000'000);
        QTest::addRow("the top") << "9223372036854775807" << std::optional(kMax);
        // This still fits an unsigned 64-bit integer, but a plain cast to signed would wrap it to
        // the lowest value.
        QTest::addRow("one past the top") << "9223372036854775808" << std::optional(kMax);
        QTest::addRow("unsigned top") << "18446744073709551615" << std::optional(kMax);
        // Converting a double this large straight to an integer is undefined in C++, so the range
        // has to be checked first.
        QTest::addRow("huge number") << "1e300" << std::optional(kMax);
        QTest::addRow("huge negative number") << "-1e300" << std::optional(kMin);
        QTest::addRow("past 32 bits as a fraction") << "3000000000.7" << std::optional<qint64>(3'000'000'000);
        QTest::addRow("huge text") << R"("99999999999999999999")" << std::optional(kMax);
        QTest::addRow("huge negative text") << R"(" -99999999999999999999 ")" << std::optional(kMin);
        QTest::addRow("text past 32 bits") << R"("3000000000")" << std::optional<qint64>(3'000'000'000);
        QTest::addRow("digits then words") << R"("99999999999999999999 times")" << std::optional<qint64>();
        QTest::addRow("a boolean") << "true" << std::optional<qint64>();
    }
    void countsReadAs64Bits() {
        QFETCH(QString, valueJson);
        QFETCH(std::optional<qint64>, count);
        for (const char* key : {"reps", "lapses"}) {
            Json j = sample();
            j[key] = Json::parse(valueJson.toStdString());
            const auto s = SrsCardState::fromJson(j, QStringLiteral("c1"));
            // Past the next line both optionals hold a value, so count can be dereferenced.
            QCOMPARE(s.has_value(), count.has_value());
            if (!s) continue;
            QCOMPARE(std::string_view(key) == "reps" ? s->reps : s->lapses, *count);
            // Written and read back unchanged.
            QCOMPARE(SrsCardState::fromJson(Json::parse(json::dump(s->toJson()).toStdString()), QStringLiteral("c1")), s);
        }
    }

    void readValues() {
        Json j = sample();
        j["reps"] = 2.9;
        j["lapses"] = "1";
        j["stability"] = "3.5";
        j["due"] = "2026-03-03T08:15:00Z";
        j.erase("cardId");
        // The fallback id differs from the sample's "c1", so the check below shows which of the
        // two was used.
        const auto s = SrsCardState::fromJson(j, QStringLiteral("x"));
        QVERIFY(s);
        QCOMPARE(s->cardId, QStringLiteral("x"));
        QCOMPARE(s->reps, 2);
        QCOMPARE(s->lapses, 1);
        QCOMPARE(s->stability, 3.5);
        // Tests run in Europe/Berlin: 08:15Z is 09:15 local, and the time is kept as local.
        QVERIFY(!s->due.isUtc());
        QCOMPARE(s->due.toIso(), QStringLiteral("2026-03-03T09:15:00.000"));
    }

    void emptyCardIdFallsBackToMemberName() {
        Json j = sample();
        j["cardId"] = "";
        QCOMPARE(SrsCardState::fromJson(j, QStringLiteral("m"))->cardId, QStringLiteral("m"));
        // Anything but an object gives no state, even with a fallback id at hand.
        QVERIFY(!SrsCardState::fromJson(Json::array(), QStringLiteral("m")));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestSrsCardState)
#include "test_srs_card_state.moc"
