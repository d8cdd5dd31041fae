#include "services/fsrs_scheduler.h"

#include "platform/clock.h"
#include "platform/rounding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kMinDifficulty = 1.0;
constexpr double kMaxDifficulty = 10.0;
// Repeated "again" ratings shrink the stability towards zero, and two-decimal rounding would
// reach 0.00 after a few quick ones; the next review would then divide by zero. Below this the
// formulas are not used (a damaged value at or below zero counts the same).
constexpr double kMinStability = 0.01;
// Far above any reachable interval yet small enough to round into a long long safely.
constexpr double kRawIntervalCeiling = 1e9;

double constrainDifficulty(double d) {
    return std::clamp(rounding::round2(d), kMinDifficulty, kMaxDifficulty);
}

// Whole minutes between two instants, truncated toward zero.
long long wholeMinutes(const Timestamp& from, const Timestamp& to) {
    return from.microsTo(to) / Timestamp::kMicrosPerMinute;
}

// A count one higher; at the top of the range it stays there.
qint64 plusOne(qint64 count) { return count < std::numeric_limits<qint64>::max() ? count + 1 : count; }

}  // namespace

FsrsScheduler::FsrsScheduler()
    : m_ownRandom(std::make_unique<SeededRandom>()), m_clock(&Clock::system()), m_random(m_ownRandom.get()) {
    deriveConstants();
}

FsrsScheduler::FsrsScheduler(Clock& clock, RandomSource& random) : m_clock(&clock), m_random(&random) {
    deriveConstants();
}

FsrsScheduler::~FsrsScheduler() = default;

void FsrsScheduler::deriveConstants() {
    m_decay = -m_w[20];
    m_factor = std::pow(0.9, 1.0 / m_decay) - 1.0;
    for (int g = 1; g <= 4; ++g)
        m_initialDifficulty[g - 1] = constrainDifficulty(m_w[4] - std::exp(m_w[5] * (g - 1)) + 1.0);
}

double FsrsScheduler::initialStability(int grade) const { return std::max(m_w[grade - 1], 0.1); }

double FsrsScheduler::nextDifficulty(double difficulty, int grade) const {
    const double delta = -m_w[6] * (grade - 3);
    const double damped = difficulty + delta * (10.0 - difficulty) / 9.0;
    // Mean reversion toward the constrained initial difficulty of "easy".
    return constrainDifficulty(m_w[7] * initialDifficulty(4) + (1.0 - m_w[7]) * damped);
}

double FsrsScheduler::retrievability(double elapsedDays, double stability) const {
    if (elapsedDays <= 0) return 1.0;
    return std::pow(1.0 + m_factor * elapsedDays / stability, m_decay);
}

double FsrsScheduler::recallStability(double difficulty, double stability, double r, int grade) const {
    const double hardPenalty = grade == 2 ? m_w[15] : 1.0;
    const double easyBonus = grade == 4 ? m_w[16] : 1.0;
    return rounding::round2(stability * (std::exp(m_w[8]) * (11.0 - difficulty) * std::pow(stability, -m_w[9]) *
                                             (std::exp(m_w[10] * (1.0 - r)) - 1.0) * hardPenalty * easyBonus +
                                         1.0));
}

double FsrsScheduler::forgetStability(double difficulty, double stability, double r) const {
    const double longTerm = m_w[11] * std::pow(difficulty, -m_w[12]) * (std::pow(stability + 1.0, m_w[13]) - 1.0) *
                            std::exp(m_w[14] * (1.0 - r));
    const double shortTermCap = stability / std::exp(m_w[17] * m_w[18]);
    return std::max(rounding::round2(std::min(longTerm, shortTermCap)), kMinStability);
}

int FsrsScheduler::interval(double stability, std::optional<long long> scheduledDays) {
    const double raw =
        std::min(stability / m_factor * (std::pow(kDesiredRetention, 1.0 / m_decay) - 1.0), kRawIntervalCeiling);
    double value = raw;
    if (raw >= kFuzzThreshold) {
        const long long a = rounding::nearest(raw);
        long long lo = std::max(2LL, rounding::nearest(0.95 * a - 1.0));
        long long hi = rounding::nearest(1.05 * a + 1.0);
        if (scheduledDays && *scheduledDays < a) lo = std::max(lo, *scheduledDays + 1);
        if (hi < lo) hi = lo;
        // Exactly one draw per fuzzed interval (multiply-shift instead of rejection sampling),
        // so a scripted or seeded source replays the same schedule. The bias is below 1e-5.
        const quint64 span = quint64(hi - lo + 1);
        value = double(lo + (long long)((quint64(m_random->nextUint32()) * span) >> 32));
    }
    return int(std::clamp(rounding::nearest(value), 1LL, (long long)kMaximumInterval));
}

SrsCardState FsrsScheduler::review(const QString& cardId, const std::optional<SrsCardState>& current,
                                   ReviewRating rating) {
    const Timestamp now = m_clock->now();
    const int g = grade(rating);

    SrsCardState next;
    next.cardId = cardId;
    next.lastReview = now;
    int days = 1;

    if (!current) {
        next.difficulty = initialDifficulty(g);
        next.stability = initialStability(g);
        days = interval(next.stability, std::nullopt);
        if (rating == ReviewRating::Easy)
            days = std::max(days, interval(initialStability(grade(ReviewRating::Good)), std::nullopt) + 1);
        next.reps = 1;
        next.lapses = rating == ReviewRating::Again ? 1 : 0;
    } else {
        // Damaged stored values are brought back into the model's domain before use.
        const double d = std::clamp(current->difficulty, kMinDifficulty, kMaxDifficulty);
        const double s = std::isfinite(current->stability) ? std::max(current->stability, kMinStability) : kMinStability;

        const double elapsedDays = std::max(0LL, wholeMinutes(current->lastReview, now)) / 1440.0;
        const double r = retrievability(elapsedDays, s);
        next.difficulty = nextDifficulty(d, g);

        const double forget = forgetStability(d, s, r);
        const double recallHard = recallStability(d, s, r, grade(ReviewRating::Hard));
        const double recallGood = recallStability(d, s, r, grade(ReviewRating::Good));
        const double recallEasy = recallStability(d, s, r, grade(ReviewRating::Easy));

        const long long scheduled =
            std::max(1LL, rounding::nearest(wholeMinutes(current->lastReview, current->due) / 1440.0));
        const int hardInterval = interval(recallHard, scheduled);
        const int goodInterval = interval(recallGood, scheduled);
        const int easyInterval = interval(recallEasy, scheduled);
        const int hardDays = std::min(hardInterval, goodInterval);
        const int goodDays = std::max(goodInterval, hardDays + 1);
        const int easyDays = std::max(easyInterval, goodDays + 1);

        switch (rating) {
        case ReviewRating::Again:
            days = interval(forget, scheduled);
            next.stability = forget;
            break;
        case ReviewRating::Hard:
            days = hardDays;
            next.stability = recallHard;
            break;
        case ReviewRating::Good:
            days = goodDays;
            next.stability = recallGood;
            break;
        case ReviewRating::Easy:
            days = easyDays;
            next.stability = recallEasy;
            break;
        }
        next.reps = plusOne(current->reps);
        next.lapses = rating == ReviewRating::Again ? plusOne(current->lapses) : current->lapses;
    }

    // The ordering above adds a day on top of a capped interval; the cap still holds.
    next.due = now.addDays(std::min(days, kMaximumInterval));
    return next;
}
