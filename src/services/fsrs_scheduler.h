#pragma once
// FSRS-6 in its long-term form: every rating, the first included, schedules a card a whole
// number of days ahead (no learning steps, no same-day rule), with interval fuzz.

#include "models/srs_card_state.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>

class Clock;
class RandomSource;
class SeededRandom;

class FsrsScheduler {
public:
    static constexpr std::array<double, 21> kDefaultWeights{
        0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194, 0.001,  1.8722, 0.1666, 0.796,
        1.4835, 0.0614, 0.2629, 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542,
    };
    static constexpr double kDesiredRetention = 0.9;
    static constexpr int kMaximumInterval = 36500;  // days
    // Raw intervals below this many days are too short to spread and are used as computed.
    static constexpr double kFuzzThreshold = 2.5;

    // The system clock and a generator seeded from the system's entropy.
    FsrsScheduler();
    FsrsScheduler(Clock& clock, RandomSource& random);
    ~FsrsScheduler();
    FsrsScheduler(const FsrsScheduler&) = delete;
    FsrsScheduler& operator=(const FsrsScheduler&) = delete;

    // The card's state after `rating`, reviewed now; `current` is none for a card never reviewed.
    // Reads the clock once and draws at most four random numbers.
    SrsCardState review(const QString& cardId, const std::optional<SrsCardState>& current, ReviewRating rating);

private:
    double initialDifficulty(int grade) const { return m_initialDifficulty[grade - 1]; }
    double initialStability(int grade) const;
    double nextDifficulty(double difficulty, int grade) const;
    double retrievability(double elapsedDays, double stability) const;
    double recallStability(double difficulty, double stability, double retrievability, int grade) const;
    double forgetStability(double difficulty, double stability, double retrievability) const;
    int interval(double stability, std::optional<long long> scheduledDays);
    void deriveConstants();

    std::unique_ptr<SeededRandom> m_ownRandom;
    Clock* m_clock;
    RandomSource* m_random;
    std::array<double, 21> m_w = kDefaultWeights;
    double m_decay;
    double m_factor;
    std::array<double, 4> m_initialDifficulty;
};
