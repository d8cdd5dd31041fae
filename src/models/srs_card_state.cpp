/*
 * Converts review ratings to words and card states to JSON, and back. Reading passes each required
 * field through a helper that answers nothing when the value is unusable, and
 * SrsCardState::fromJson builds a state only once all six answers are present. Times are turned
 * into local time both on writing and on reading, so a loaded state holds the form that the writer
 * produces.
 */
#include "models/srs_card_state.h"

#include "platform/json.h"

#include <QRegularExpression>

#include <cmath>
#include <limits>

QString toString(ReviewRating rating) {
    switch (rating) {
    case ReviewRating::Again: return QStringLiteral("again");
    case ReviewRating::Hard: return QStringLiteral("hard");
    case ReviewRating::Good: return QStringLiteral("good");
    case ReviewRating::Easy: return QStringLiteral("easy");
    }
    return {};
}

std::optional<ReviewRating> reviewRatingFromString(QStringView text) {
    for (ReviewRating r : {ReviewRating::Again, ReviewRating::Hard, ReviewRating::Good, ReviewRating::Easy}) {
        // Comparing against toString keeps the two directions in step. The match is exact, so
        // "Good" or " good" gives none.
        if (text == toString(r)) return r;
    }
    return std::nullopt;
}

namespace {

// A number or numeric text; never NaN or infinite, which would poison every later interval.
std::optional<double> readDouble(const Json& value) {
    // Kinds other than number and text, such as true or null, are turned away before the
    // conversion is tried.
    if (!value.is_number() && !value.is_string()) return std::nullopt;
    const auto v = json::number(value);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A count of 64 bits. A count past that range is still a count: it reads as the nearer end of
// the range rather than dropping the card's whole history.
std::optional<qint64> readCount(const Json& value) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    if (value.is_number_unsigned()) {
        const quint64 u = value.get<quint64>();
        // Compared as unsigned, since a value above kMax would turn negative once cast.
        return u > quint64(kMax) ? kMax : qint64(u);
    }
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return std::nullopt;
        // The bounds are plus and minus 2^63. kMax itself has no exact double, and casting a
        // double of 2^63 or more to qint64 is undefined, so the clamp has to come before the cast.
        // Infinities end here too, while -2.7 passes on and becomes -2.
        if (d >= 9223372036854775808.0) return kMax;
        if (d <= -9223372036854775808.0) return kMin;
        return qint64(std::trunc(d));
    }
    if (!value.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(value.get_ref<const std::string&>()).trimmed();
    if (const auto v = json::parseInteger(text)) return v;
    // Digits alone but too many for 64 bits.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) return std::nullopt;
    // Only the sign matters now: "99999999999999999999" gives kMax, and the same digits after a
    // minus give kMin.
    return text.startsWith(u'-') ? kMin : kMax;
}

std::optional<Timestamp> readTime(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto t = Timestamp::parse(QString::fromStdString(value.get_ref<const std::string&>()));
    if (!t) return std::nullopt;
    return t->toLocal();
}

}  // namespace

Json SrsCardState::toJson() const {
    Json j = Json::object();
    j["cardId"] = cardId;
    j["stability"] = stability;
    j["difficulty"] = difficulty;
    j["reps"] = reps;
    j["lapses"] = lapses;
    j["lastReview"] = lastReview.toLocal().toIso();
    j["due"] = due.toLocal().toIso();
    return j;
}

std::optional<SrsCardState> SrsCardState::fromJson(const Json& object, const QString& memberName) {
    if (!object.is_object()) return std::nullopt;
    const auto stability = readDouble(json::at(object, "stability"));
    const auto difficulty = readDouble(json::at(object, "difficulty"));
    const auto reps = readCount(json::at(object, "reps"));
    const auto lapses = readCount(json::at(object, "lapses"));
    const auto lastReview = readTime(json::at(object, "lastReview"));
    const auto due = readTime(json::at(object, "due"));
    // Tests presence, not value: a card with 0 reps and 0 lapses passes.
    if (!stability || !difficulty || !reps || !lapses || !lastReview || !due) return std::nullopt;

    SrsCardState state;
    const auto id = json::text(json::at(object, "cardId"));
    state.cardId = id && !id->isEmpty() ? *id : memberName;
    state.stability = *stability;
    state.difficulty = *difficulty;
    state.reps = *reps;
    state.lapses = *lapses;
    state.lastReview = *lastReview;
    state.due = *due;
    return state;
}
