#pragma once
// A card's memory state as the review scheduler computes it and "srs_state.json" stores it.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>
#include <QtGlobal>
#include <QStringView>

#include <optional>

enum class ReviewRating { Again, Hard, Good, Easy };

// "again", "hard", "good", "easy".
QString toString(ReviewRating rating);
std::optional<ReviewRating> reviewRatingFromString(QStringView text);
// The FSRS grade: again 1, hard 2, good 3, easy 4.
constexpr int grade(ReviewRating rating) { return int(rating) + 1; }

struct SrsCardState {
    QString cardId;
    double stability = 0;   // days
    double difficulty = 0;  // 1..10
    qint64 reps = 0;
    qint64 lapses = 0;
    Timestamp lastReview;  // local
    Timestamp due;         // local

    // {"cardId", "stability", "difficulty", "reps", "lapses", "lastReview", "due"}, times as
    // local ISO-8601 text without a zone designator.
    Json toJson() const;
    // Lenient: numbers may be numeric text, counts are truncated toward zero (a count past the
    // 64-bit range reads as the nearer end of it), times may carry a zone (they are read as
    // local times). Any of the six values unreadable gives none. The card
    // id falls back to the member name the state was stored under.
    static std::optional<SrsCardState> fromJson(const Json& object, const QString& memberName);

    friend bool operator==(const SrsCardState&, const SrsCardState&) = default;
};
