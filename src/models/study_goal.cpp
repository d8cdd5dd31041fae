/*
 * Reads goal rows and goal-deck links from JSON and builds the payload that writes a link back.
 * Small helpers turn a column into a value or a fallback, and the enum parsers settle on a member
 * for any text, so both fromJson functions return a record rather than report a bad row. Enum
 * words go out through toString and come back through the matching parser, so the two must use the
 * same words.
 */
#include "models/study_goal.h"

#include "platform/json.h"

namespace {

QString textOrEmpty(const Json& row, std::string_view key) {
    return json::text(json::at(row, key)).value_or(QString());
}

// A time value or ISO-8601 text, held in UTC; text that does not parse counts as missing.
std::optional<Timestamp> readUtcTime(const Json& value) {
    const std::optional<QString> text = json::text(value);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<Timestamp> time = Timestamp::parse(*text);
    if (!time) {
        return std::nullopt;
    }
    return time->toUtc();
}

// Only a whole number counts; a fractional number is cut toward zero and numeric text is parsed.
std::optional<qint64> readCount(const Json& value) {
    // Turned away first, so that true is never offered to the integer conversion as a count.
    if (value.is_boolean()) {
        return std::nullopt;
    }
    return json::integer(value);
}

bool readActive(const Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // Only integers reach the comparison: 1 is active, 0 and 2 are not. A floating 1.0 and the
    // text "true" fall through to false.
    if (value.is_number_integer()) {
        return value.get<qint64>() == 1;
    }
    return false;
}

}  // namespace

QString toString(StudyGoalType value) {
    switch (value) {
    case StudyGoalType::Language: return QStringLiteral("language");
    case StudyGoalType::Subject: return QStringLiteral("subject");
    }
    // Reached only by a value outside the enumerators; it matches what parseStudyGoalType gives
    // for unknown text.
    return QStringLiteral("language");
}

QString toString(StudyGoalDeckStatus value) {
    switch (value) {
    case StudyGoalDeckStatus::Queued: return QStringLiteral("queued");
    case StudyGoalDeckStatus::Ready: return QStringLiteral("ready");
    case StudyGoalDeckStatus::Failed: return QStringLiteral("failed");
    case StudyGoalDeckStatus::Skipped: return QStringLiteral("skipped");
    }
    return QStringLiteral("queued");
}

StudyGoalType parseStudyGoalType(const std::optional<QString>& text) {
    if (text && text->trimmed().toLower() == QLatin1String("subject")) {
        return StudyGoalType::Subject;
    }
    return StudyGoalType::Language;
}

StudyGoalDeckStatus parseStudyGoalDeckStatus(const std::optional<QString>& text) {
    // Missing text becomes an empty key, which matches none of the words and ends as Queued.
    const QString key = text ? text->trimmed().toLower() : QString();
    if (key == QLatin1String("ready")) return StudyGoalDeckStatus::Ready;
    if (key == QLatin1String("failed")) return StudyGoalDeckStatus::Failed;
    if (key == QLatin1String("skipped")) return StudyGoalDeckStatus::Skipped;
    return StudyGoalDeckStatus::Queued;
}

StudyGoal StudyGoal::fromJson(const Json& row) {
    StudyGoal goal;
    goal.id = textOrEmpty(row, "id");
    goal.userId = textOrEmpty(row, "user_id");
    goal.goalText = textOrEmpty(row, "goal_text");
    goal.goalType = parseStudyGoalType(json::text(json::at(row, "goal_type")));
    goal.categoryPath = json::text(json::at(row, "category_path"));
    goal.language = json::text(json::at(row, "language"));
    goal.skill = json::text(json::at(row, "skill"));
    goal.topic = json::text(json::at(row, "topic"));
    goal.isActive = readActive(json::at(row, "is_active"));
    return goal;
}

StudyGoalDeck StudyGoalDeck::fromJson(const Json& row, Timestamp now) {
    // Converted once and shared, so a row lacking both times gets equal createdAt and updatedAt
    // values.
    const Timestamp nowUtc = now.toUtc();
    StudyGoalDeck link;
    link.id = textOrEmpty(row, "id");
    link.userId = textOrEmpty(row, "user_id");
    link.goalId = textOrEmpty(row, "goal_id");
    link.deckId = textOrEmpty(row, "deck_id");
    link.status = parseStudyGoalDeckStatus(json::text(json::at(row, "status")));
    // An unreadable count or sync time stays unset, unlike the creation and update times below,
    // which always receive a value.
    link.lastCardCount = readCount(json::at(row, "last_card_count"));
    link.lastSyncedAt = readUtcTime(json::at(row, "last_synced_at"));
    link.createdAt = readUtcTime(json::at(row, "created_at")).value_or(nowUtc);
    link.updatedAt = readUtcTime(json::at(row, "updated_at")).value_or(nowUtc);
    return link;
}

Json StudyGoalDeck::toPayload(Timestamp now) const {
    Json payload = Json::object();
    payload["user_id"] = userId;
    payload["goal_id"] = goalId;
    payload["deck_id"] = deckId;
    payload["status"] = toString(status);
    payload["last_card_count"] = json::orNull(lastCardCount);
    // An unset sync time is sent as an explicit null, so the key is present in each payload.
    payload["last_synced_at"] = lastSyncedAt ? Json(lastSyncedAt->toUtc().toIso()) : Json(nullptr);
    // Takes the time of the write, not the updatedAt member, which keeps its old value because
    // this method is const.
    payload["updated_at"] = now.toUtc().toIso();
    return payload;
}
