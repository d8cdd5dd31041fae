/*
 * Checks how stored JSON rows become StudyGoal and StudyGoalDeck records, and how a link is turned
 * back into a payload. The reading tests feed single values through fromJson and show that odd or
 * absent input leads to a default and not to an error. Link reading also takes the current time,
 * which replaces a creation time that cannot be parsed. The last test goes the other way and
 * compares the output of toPayload with a literal document.
 */
#include "models/study_goal.h"
#include "platform/json.h"

#include <QTest>
#include "test_main.h"


namespace {

// This instant is 2025-10-09T08:53:20Z, the value that the payload test expects as updated_at.
const Timestamp kGoalRecordsNow = Timestamp::fromMillis(1'760'000'000'000, true);

}  // namespace

class TestStudyGoalRecords final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Text is trimmed and compared without case. Anything that is not recognised, such as "hobby"
    // or null, becomes a language goal.
    void goalTypeReading_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("expected");
        QTest::addRow("subject, any case and blanks") << Json("Subject ") << QStringLiteral("subject");
        QTest::addRow("language") << Json("language") << QStringLiteral("language");
        QTest::addRow("other text") << Json("hobby") << QStringLiteral("language");
        QTest::addRow("missing") << Json(nullptr) << QStringLiteral("language");
    }
    void goalTypeReading() {
        QFETCH(Json, value);
        QFETCH(QString, expected);
        QCOMPARE(toString(StudyGoal::fromJson(Json{{"goal_type", value}}).goalType), expected);
    }

    // A missing or null flag counts as active, so rows without the column stay visible. A value
    // that is present is read strictly: true and the integer 1 pass, while the text "true" and the
    // number 1.5 are read as inactive.
    void activeFlagReading_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<bool>("active");
        QTest::addRow("missing") << Json::object() << true;
        QTest::addRow("null") << Json{{"is_active", nullptr}} << true;
        QTest::addRow("true") << Json{{"is_active", true}} << true;
        QTest::addRow("integer 1") << Json{{"is_active", 1}} << true;
        QTest::addRow("false") << Json{{"is_active", false}} << false;
        QTest::addRow("integer 0") << Json{{"is_active", 0}} << false;
        QTest::addRow("text true") << Json{{"is_active", "true"}} << false;
        QTest::addRow("number 1.5") << Json{{"is_active", 1.5}} << false;
    }
    void activeFlagReading() {
        QFETCH(Json, row);
        QFETCH(bool, active);
        QCOMPARE(StudyGoal::fromJson(row).isActive, active);
    }

    void goalRowReadsEveryField() {
        const StudyGoal goal = StudyGoal::fromJson(Json::parse(R"({"id": "g1", "user_id": "u1", "goal_text": "Japanese",
            "goal_type": "language", "category_path": "Languages > Japanese", "language": "Japanese",
            "skill": null, "topic": "Food", "created_at": "2025-01-01T00:00:00Z"})"));
        QCOMPARE(goal.id, QStringLiteral("g1"));
        QCOMPARE(goal.userId, QStringLiteral("u1"));
        QCOMPARE(goal.goalText, QStringLiteral("Japanese"));
        QCOMPARE(goal.categoryPath, std::optional<QString>(QStringLiteral("Languages > Japanese")));
        QCOMPARE(goal.language, std::optional<QString>(QStringLiteral("Japanese")));
        QVERIFY(!goal.skill.has_value());
        QCOMPARE(goal.topic, std::optional<QString>(QStringLiteral("Food")));
        // The row has no is_active key, so this relies on the default for a missing flag.
        QVERIFY(goal.isActive);

        // An empty object still yields a usable goal with empty strings, so a caller has to check
        // the id itself.
        const StudyGoal empty = StudyGoal::fromJson(Json::object());
        QCOMPARE(empty.id, QString());
        QCOMPARE(empty.goalText, QString());
    }

    // Unknown, empty and missing statuses all fall back to queued, so a link is never taken for
    // ready by mistake.
    void linkStatusReading_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QString>("expected");
        QTest::addRow("upper case") << Json("READY") << QStringLiteral("ready");
        QTest::addRow("failed with blanks") << Json(" failed ") << QStringLiteral("failed");
        QTest::addRow("skipped") << Json("skipped") << QStringLiteral("skipped");
        QTest::addRow("empty") << Json("") << QStringLiteral("queued");
        QTest::addRow("unknown") << Json("done") << QStringLiteral("queued");
        QTest::addRow("missing") << Json(nullptr) << QStringLiteral("queued");
    }
    void linkStatusReading() {
        QFETCH(Json, value);
        QFETCH(QString, expected);
        QCOMPARE(toString(StudyGoalDeck::fromJson(Json{{"status", value}}, kGoalRecordsNow).status), expected);
    }

    // Fractions are cut and not rounded, so 12.9 gives 12, and text is accepted if it holds an
    // integer after trimming. Unreadable text gives no count instead of 0, which keeps "unknown"
    // apart from "no cards".
    void linkCardCountReading_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        QTest::addRow("integer") << Json(12) << std::optional<qint64>(12);
        QTest::addRow("fraction truncated") << Json(12.9) << std::optional<qint64>(12);
        QTest::addRow("integer text") << Json(" 7 ") << std::optional<qint64>(7);
        QTest::addRow("other text") << Json("many") << std::optional<qint64>();
        QTest::addRow("missing") << Json(nullptr) << std::optional<qint64>();
    }
    void linkCardCountReading() {
        QFETCH(Json, value);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(StudyGoalDeck::fromJson(Json{{"last_card_count", value}}, kGoalRecordsNow).lastCardCount, expected);
    }

    void linkTimesAreUtcAndDefaultToNow() {
        const StudyGoalDeck link = StudyGoalDeck::fromJson(
            Json::parse(R"({"id": "l1", "user_id": "u1", "goal_id": "g1", "deck_id": "d1",
                "last_synced_at": "2025-03-01T10:00:00+02:00", "created_at": "not a time", "updated_at": "2025-03-02T00:00:00Z"})"),
            kGoalRecordsNow);
        QVERIFY(link.lastSyncedAt.has_value());
        QVERIFY(link.lastSyncedAt->isUtc());
        // The offset is applied and not just dropped: 10:00 at +02:00 becomes 08:00 in UTC.
        QCOMPARE(link.lastSyncedAt->toIso(), QStringLiteral("2025-03-01T08:00:00.000Z"));
        // The text "not a time" cannot be parsed, so the time passed in by the caller takes its
        // place.
        QVERIFY(link.createdAt.identical(kGoalRecordsNow));
        QCOMPARE(link.updatedAt.toIso(), QStringLiteral("2025-03-02T00:00:00.000Z"));
        QCOMPARE(link.deckId, QStringLiteral("d1"));
    }

    void linkPayloadKeysInOrder() {
        StudyGoalDeck link;
        link.id = QStringLiteral("l1");
        link.userId = QStringLiteral("u1");
        link.goalId = QStringLiteral("g1");
        link.deckId = QStringLiteral("d1");
        link.status = StudyGoalDeckStatus::Ready;
        link.lastCardCount = 20;
        link.lastSyncedAt = Timestamp::fromMillis(1'700'000'000'000, false);
        // updated_at comes from the argument and not from the link's own field, so each payload
        // carries the time of its write.
        const Json payload = link.toPayload(kGoalRecordsNow);
        const Json expected = Json::parse(R"({"user_id": "u1", "goal_id": "g1", "deck_id": "d1", "status": "ready",
            "last_card_count": 20, "last_synced_at": "2023-11-14T22:13:20.000Z", "updated_at": "2025-10-09T08:53:20.000Z"})");
        QVERIFY2(payload == expected, payload.dump().c_str());

        link.lastCardCount.reset();
        link.lastSyncedAt.reset();
        const Json bare = link.toPayload(kGoalRecordsNow);
        // Cleared values are sent as explicit nulls and not left out, so the payload states that
        // they are empty.
        QVERIFY(bare["last_card_count"].is_null());
        QVERIFY(bare["last_synced_at"].is_null());
        // The id and creation time stay out of the payload even though this link has an id.
        QVERIFY(!bare.contains("id") && !bare.contains("created_at"));
    }
};

TIVORN_TEST_APPLESS_MAIN(TestStudyGoalRecords)
#include "test_study_goal_records.moc"
