#pragma once
// A learner's study goals and the catalogue decks linked to them, as rows of the goals table and
// the goal-decks table. Readers are lenient: a missing or odd value takes its documented default
// instead of dropping the row.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>

#include <optional>

enum class StudyGoalType { Language, Subject };

enum class StudyGoalDeckStatus { Queued, Ready, Failed, Skipped };

QString toString(StudyGoalType value);        // "language", "subject"
QString toString(StudyGoalDeckStatus value);  // "queued", "ready", "failed", "skipped"

// Trimmed and lower-cased: "subject" is a subject goal, everything else (none included) a language goal.
StudyGoalType parseStudyGoalType(const std::optional<QString>& text);
// Trimmed and lower-cased: "ready", "failed" and "skipped" are themselves, everything else is queued.
StudyGoalDeckStatus parseStudyGoalDeckStatus(const std::optional<QString>& text);

struct StudyGoal {
    QString id{};
    QString userId{};
    QString goalText{};
    StudyGoalType goalType = StudyGoalType::Language;
    std::optional<QString> categoryPath{};
    std::optional<QString> language{};
    std::optional<QString> skill{};
    std::optional<QString> topic{};
    // Active unless the row says otherwise with anything but true or the integer 1.
    bool isActive = true;

    // One row of the goals table; the row's times are not kept.
    static StudyGoal fromJson(const Json& row);

    friend bool operator==(const StudyGoal&, const StudyGoal&) = default;
};

struct StudyGoalDeck {
    QString id{};
    QString userId{};
    QString goalId{};
    QString deckId{};  // a catalogue deck id
    StudyGoalDeckStatus status = StudyGoalDeckStatus::Queued;
    std::optional<qint64> lastCardCount{};
    std::optional<Timestamp> lastSyncedAt{};  // UTC
    Timestamp createdAt{};                    // UTC
    Timestamp updatedAt{};                    // UTC

    // One row of the links table; a missing or unreadable creation or update time becomes `now`.
    static StudyGoalDeck fromJson(const Json& row, Timestamp now = Timestamp::nowUtc());

    // What every link write sends: "user_id", "goal_id", "deck_id", "status", "last_card_count",
    // "last_synced_at", "updated_at" (= `now`, in UTC). Never "id" or "created_at": the server
    // assigns those to a new link and an existing link keeps them.
    Json toPayload(Timestamp now = Timestamp::nowUtc()) const;

    friend bool operator==(const StudyGoalDeck&, const StudyGoalDeck&) = default;
};
