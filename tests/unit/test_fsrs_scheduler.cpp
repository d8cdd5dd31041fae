/*
 * Runs an FSRS scheduler through single reviews and long chains of them and compares stability,
 * difficulty, due time and counts with values worked out beforehand. The tests give the scheduler
 * a fake clock and a source of random draws, so the moment of a review and the outcome of its fuzz
 * are under their control. The earlier state of a card comes from a previous review or from a
 * helper that builds one, and an empty state makes the card new. Elapsed time is taken from the
 * clock, so a chained test has to move the clock itself before the next review.
 */
#include "fakes.h"
#include "services/fsrs_scheduler.h"

#include <QTest>
#include "test_main.h"

#include <cmath>
#include <limits>

namespace {

constexpr quint32 kLowest = 0;            // a fuzz draw that picks the low end of the range
constexpr quint32 kHighest = 0xFFFFFFFFu;  // ... and the high end

// Integer division drops a part of a day, so a due time 36 hours away counts as 1. A test that has
// to prove whole days compares microseconds instead, as firstReview does.
qint64 daysBetween(const Timestamp& from, const Timestamp& to) {
    const qint64 micros = from.microsTo(to);
    return micros / Timestamp::kMicrosPerDay;
}

bool hasTwoDecimals(double v) { return std::fabs(v * 100 - std::round(v * 100)) < 1e-6; }

// Builds a card with some history. The due time is derived from the last review plus the scheduled
// length, so a test can choose the days scheduled apart from the days elapsed. The counts start at
// 3 and 1, which is why a later again rating is expected to give 4 reps and 2 lapses.
SrsCardState stateAt(const Timestamp& lastReview, double stability, double difficulty, qint64 scheduledMicros) {
    SrsCardState s;
    s.cardId = QStringLiteral("card");
    s.stability = stability;
    s.difficulty = difficulty;
    s.reps = 3;
    s.lapses = 1;
    s.lastReview = lastReview;
    s.due = lastReview.addMicros(scheduledMicros);
    return s;
}

}  // namespace

// Qt Test runs each private slot as a test and first calls the slot of the same name ending in
// _data to fill its table. Clock, random source and scheduler are locals of each test, so no test
// depends on another having run.
class TestFsrsScheduler final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstReview_data() {
        QTest::addColumn<ReviewRating>("rating");
        QTest::addColumn<quint32>("draw");
        QTest::addColumn<double>("difficulty");
        QTest::addColumn<double>("stability");
        QTest::addColumn<qint64>("days");
        QTest::addColumn<int>("lapses");
        QTest::addColumn<int>("draws");
        // An again rating on a new card already counts as a lapse, and a stability of 0.212 days
        // still yields one whole day, the shortest interval expected here.
        QTest::addRow("again") << ReviewRating::Again << kLowest << 6.41 << 0.212 << qint64(1) << 1 << 0;
        QTest::addRow("hard") << ReviewRating::Hard << kLowest << 5.11 << 1.2931 << qint64(1) << 0 << 0;
        QTest::addRow("good, below the fuzz threshold") << ReviewRating::Good << kLowest << 2.12 << 2.3065 << qint64(2)
                                                        << 0 << 0;
        // Stability 8.2956 rounds to 8 days. The lowest draw gives 7 and the highest 9, so this
        // row and the next pin both ends of the range, each at the cost of one draw.
        QTest::addRow("easy, lowest draw") << ReviewRating::Easy << kLowest << 1.0 << 8.2956 << qint64(7) << 0 << 1;
        QTest::addRow("easy, highest draw") << ReviewRating::Easy << kHighest << 1.0 << 8.2956 << qint64(9) << 0 << 1;
    }
    void firstReview() {
        QFETCH(ReviewRating, rating);
        QFETCH(quint32, draw);
        QFETCH(double, difficulty);
        QFETCH(double, stability);
        QFETCH(qint64, days);
        QFETCH(int, lapses);
        QFETCH(int, draws);

        FakeClock clock;
        ScriptedRandom random({draw});
        FsrsScheduler scheduler(clock, random);
        const SrsCardState s = scheduler.review(QStringLiteral("c1"), std::nullopt, rating);

        QCOMPARE(s.cardId, QStringLiteral("c1"));
        QCOMPARE(s.difficulty, difficulty);
        QCOMPARE(s.stability, stability);
        QCOMPARE(s.reps, 1);
        QCOMPARE(s.lapses, lapses);
        QVERIFY(s.lastReview.identical(clock.now()));
        // Whole days of exactly 86,400 s, with no calendar adjustment.
        QCOMPARE(s.lastReview.microsTo(s.due), days * Timestamp::kMicrosPerDay);
        // A scheduler that fuzzed a short interval and happened to land on the same day would pass
        // the due check, yet it would use up a random value. The count catches that.
        QCOMPARE(random.draws(), draws);
    }

    // A card first rated good (due in 2 days) and reviewed exactly then: t = 2, n = 2.
    void reviewAfterTwoDays_data() {
        QTest::addColumn<ReviewRating>("rating");
        QTest::addColumn<quint32>("draw");
        QTest::addColumn<double>("stability");
        QTest::addColumn<double>("difficulty");
        QTest::addColumn<qint64>("days");
        QTest::addColumn<int>("lapses");
        QTest::addRow("again") << ReviewRating::Again << kLowest << 0.61 << 7.4 << qint64(1) << 1;
        // Each low and high pair pins the ends of a range around the stability rounded to days:
        // 7.51 gives 8 and 7..9, 10.96 gives 11 and 9..13, 18.52 gives 19 and 17..21. In the low
        // good row hard is drawn as 7, so good may stay at 9 without being pushed up to keep the
        // order.
        QTest::addRow("hard, low") << ReviewRating::Hard << kLowest << 7.51 << 4.76 << qint64(7) << 0;
        QTest::addRow("hard, high") << ReviewRating::Hard << kHighest << 7.51 << 4.76 << qint64(9) << 0;
        QTest::addRow("good, low") << ReviewRating::Good << kLowest << 10.96 << 2.12 << qint64(9) << 0;
        QTest::addRow("good, high") << ReviewRating::Good << kHighest << 10.96 << 2.12 << qint64(13) << 0;
        QTest::addRow("easy, low") << ReviewRating::Easy << kLowest << 18.52 << 1.0 << qint64(17) << 0;
        QTest::addRow("easy, high") << ReviewRating::Easy << kHighest << 18.52 << 1.0 << qint64(21) << 0;
    }
    void reviewAfterTwoDays() {
        QFETCH(ReviewRating, rating);
        QFETCH(quint32, draw);
        QFETCH(double, stability);
        QFETCH(double, difficulty);
        QFETCH(qint64, days);
        QFETCH(int, lapses);

        FakeClock clock;
        ScriptedRandom random({draw});
        FsrsScheduler scheduler(clock, random);
        // This first review takes no draw, as firstReview checks for good, so the scripted value
        // is left for the second one.
        const SrsCardState first = scheduler.review(QStringLiteral("c"), std::nullopt, ReviewRating::Good);
        // Checked before the clock moves, because the values in the table rest on a first interval
        // of exactly two days.
        QCOMPARE(first.lastReview.microsTo(first.due), 2 * Timestamp::kMicrosPerDay);
        clock.set(first.due);

        // The intervals for hard, good and easy are worked out whichever rating is given, so even
        // the again row expects three draws. The one scripted value has to serve all of them.
        const SrsCardState s = scheduler.review(QStringLiteral("c"), first, rating);
        QCOMPARE(s.stability, stability);
        QCOMPARE(s.difficulty, difficulty);
        QCOMPARE(daysBetween(clock.now(), s.due), days);
        QCOMPARE(s.reps, 2);
        QCOMPARE(s.lapses, lapses);
        // Hard, good and easy are fuzzed once each; the forget interval (0.61) is too short to fuzz.
        QCOMPARE(random.draws(), 3);
    }

    void intervalsKeepTheirOrder() {
        // Hard drawn at its top and good at its bottom still keep hard < good < easy.
        FakeClock clock;
        // The script depends on the order in which a review draws: hard first, then good, then
        // easy.
        ScriptedRandom random({kHighest, kLowest, kLowest});
        FsrsScheduler scheduler(clock, random);
        // This is the state a first good rating leaves, seen two days later. The range is 7..9 for
        // hard and 9..13 for good, so both can land on 9, the collision this test needs.
        const auto state = stateAt(clock.now().addDays(-2), 2.3065, 2.12, 2 * Timestamp::kMicrosPerDay);
        const auto hard = scheduler.review(QStringLiteral("c"), state, ReviewRating::Hard);
        // hard draws 9, good draws 9: hard' = 9, good' = 10, easy' = max(17, 11).
        QCOMPARE(daysBetween(clock.now(), hard.due), qint64(9));
        // The first review has used up its script, so the good review gets a new one with the same
        // draws. State and clock are unchanged, which makes both results outcomes of the same
        // review.
        ScriptedRandom again({kHighest, kLowest, kLowest});
        FsrsScheduler second(clock, again);
        const auto good = second.review(QStringLiteral("c"), state, ReviewRating::Good);
        QCOMPARE(daysBetween(clock.now(), good.due), qint64(10));
    }

    void againAfterALongIntervalFuzzesItsOwnInterval() {
        // S 100 reviewed on time: the forget stability (3.75) is long enough to fuzz, so the
        // review draws four times, after the three recall intervals.
        FakeClock clock;
        // The fourth value belongs to again. It is the only high one, so a due time of 5 days
        // rather than 3 shows that again used its own draw and not one meant for the others.
        ScriptedRandom random({kLowest, kLowest, kLowest, kHighest});
        FsrsScheduler scheduler(clock, random);
        const auto state = stateAt(clock.now().addDays(-100), 100.0, 5.0, 100 * Timestamp::kMicrosPerDay);
        const auto s = scheduler.review(QStringLiteral("c"), state, ReviewRating::Again);
        QCOMPARE(s.stability, 3.75);
        QCOMPARE(daysBetween(clock.now(), s.due), qint64(5));  // a 4, range 3..5
        QCOMPARE(random.draws(), 4);
        QCOMPARE(s.lapses, 2);
        QCOMPARE(s.reps, 4);
    }

    // Difficulty climbs by shrinking steps: from 6.41 to 8.81 is 2.40, from 8.81 to 9.6 only 0.79.
    // Each review starts from the rounded result of the last, and at 9.98 the next step is too
    // small to survive rounding, so the value rests there, short of the limit of 10. The repeated
    // entries at the end of the list check that.
    void repeatedAgainDifficulty() {
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        const QList<double> expected{6.41, 8.81, 9.6, 9.86, 9.94, 9.97, 9.98, 9.98, 9.98};
        // Empty on the first pass, which makes the card new; after that it carries each result
        // into the next review.
        std::optional<SrsCardState> state;
        for (int i = 0; i < expected.size(); ++i) {
            state = scheduler.review(QStringLiteral("c"), state, ReviewRating::Again);
            QCOMPARE(state->difficulty, expected[i]);
            QCOMPARE(state->lapses, i + 1);
            QCOMPARE(state->reps, i + 1);
            clock.set(state->due);
        }
    }

    // Stability after each of a run of "again" ratings from a new card: the forget formula has no
    // floor of its own, only the one that keeps a later review from dividing by a zero stability.
    void repeatedAgainStability_data() {
        QTest::addColumn<qint64>("gap");
        QTest::addColumn<QList<double>>("expected");
        QTest::addRow("one day apart") << Timestamp::kMicrosPerDay
                                       << QList<double>{0.212, 0.1, 0.05, 0.03, 0.02, 0.01, 0.01, 0.01};
        // A gap of 30 seconds counts as zero whole minutes, so recall is still taken as full and
        // stability falls faster than with a day between: the second value is 0.07 rather than
        // 0.1. The repeated 0.01 at the end shows the floor holding.
        QTest::addRow("within a minute, would round to zero")
            << 30 * Timestamp::kMicrosPerSecond << QList<double>{0.212, 0.07, 0.02, 0.01, 0.01, 0.01};
    }
    void repeatedAgainStability() {
        QFETCH(qint64, gap);
        QFETCH(QList<double>, expected);
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        std::optional<SrsCardState> state;
        for (int i = 0; i < expected.size(); ++i) {
            state = scheduler.review(QStringLiteral("c"), state, ReviewRating::Again);
            QCOMPARE(state->stability, expected[i]);
            QCOMPARE(daysBetween(clock.now(), state->due), qint64(1));
            // The next review is placed from the last review and not from the due time. The
            // interval stays at one day throughout, and only the gap decides how much time has
            // elapsed.
            clock.set(state->lastReview.addMicros(gap));
        }
    }

    void repeatedEasySettlesAtOne() {
        FakeClock clock;
        // Intervals from a growing stability are fuzzed, so a fixed seed keeps the run repeatable.
        // Difficulty starts at 8.5, and twelve easy ratings are enough to bring it to the floor of
        // 1.0, where it has to rest exactly.
        SeededRandom random(7);
        FsrsScheduler scheduler(clock, random);
        std::optional<SrsCardState> state =
            stateAt(clock.now().addDays(-3), 3.0, 8.5, 3 * Timestamp::kMicrosPerDay);
        for (int i = 0; i < 12; ++i) {
            state = scheduler.review(QStringLiteral("c"), state, ReviewRating::Easy);
            clock.set(state->due);
        }
        QCOMPARE(state->difficulty, 1.0);
    }

    void boundsHoldOverLongRandomRuns() {
        FakeClock clock;
        SeededRandom random(12345);
        // Ratings have a generator of their own. The other one feeds both the fuzz and the clock
        // steps below, so a change in the number of fuzz draws alters the gaps between reviews but
        // leaves the sequence of ratings as it was.
        SeededRandom ratings(99);
        FsrsScheduler scheduler(clock, random);
        std::optional<SrsCardState> state;
        for (int i = 0; i < 2000; ++i) {
            // The cast relies on the four ratings having the values 0 to 3.
            const auto rating = ReviewRating(ratings.bounded(4));
            state = scheduler.review(QStringLiteral("c"), state, rating);
            QVERIFY(state->difficulty >= 1.0 && state->difficulty <= 10.0);
            // Seventeen significant digits tell any two doubles apart, so a failure shows the
            // stray tail that shorter output would round away.
            QVERIFY2(hasTwoDecimals(state->difficulty), qPrintable(QString::number(state->difficulty, 'g', 17)));
            // Measured before the clock moves, while now is still the moment of the review. The
            // step that follows covers anything from zero to twice the interval: a card due in 10
            // days may come back after 3 or after 19.
            const qint64 days = daysBetween(clock.now(), state->due);
            QVERIFY(days >= 1 && days <= FsrsScheduler::kMaximumInterval);
            // Review anywhere from early to late.
            clock.set(state->lastReview.addMicros(qint64(random.nextDouble() * 2 * clock.now().microsTo(state->due))));
        }
    }

    void intervalNeverExceedsTheMaximum_data() {
        QTest::addColumn<ReviewRating>("rating");
        QTest::addRow("hard") << ReviewRating::Hard;
        QTest::addRow("good") << ReviewRating::Good;
        QTest::addRow("easy") << ReviewRating::Easy;
    }
    void intervalNeverExceedsTheMaximum() {
        QFETCH(ReviewRating, rating);
        FakeClock clock;
        ScriptedRandom random({kHighest});
        FsrsScheduler scheduler(clock, random);
        // A stability of a million days lies far beyond the maximum, and the highest draw pushes
        // further up, so the cap has to hold after the fuzz. All three ratings are expected
        // exactly at the maximum, which means the day otherwise kept between them gives way to the
        // cap.
        const auto state = stateAt(clock.now().addDays(-400), 1e6, 1.0, 400 * Timestamp::kMicrosPerDay);
        const auto s = scheduler.review(QStringLiteral("c"), state, rating);
        QCOMPARE(daysBetween(clock.now(), s.due), qint64(FsrsScheduler::kMaximumInterval));
    }

    // The low end of a fuzz range rises above the days the card had been scheduled for (n) only
    // when n is below the rounded raw interval. S 3, D 5, t 1 day: hard 5.02 (a 5, range 4..6).
    void scheduledDaysRaiseTheLowEnd_data() {
        QTest::addColumn<qint64>("scheduledDays");
        QTest::addColumn<qint64>("hardDays");
        // With n = 1 the lifted end would be 2, below the 4 the range already has. With n = 4 it
        // becomes 4 + 1 = 5. With n = 10 nothing is lifted, because 10 is not below the rounded
        // interval of 5.
        QTest::addRow("n 1") << qint64(1) << qint64(4);
        QTest::addRow("n 4 lifts the low end to 5") << qint64(4) << qint64(5);
        QTest::addRow("n 10 is not below a") << qint64(10) << qint64(4);
    }
    void scheduledDaysRaiseTheLowEnd() {
        QFETCH(qint64, scheduledDays);
        QFETCH(qint64, hardDays);
        FakeClock clock;
        // The lowest draw lands on the low end itself, so the due date shows directly where that
        // end lies.
        ScriptedRandom random({kLowest});
        FsrsScheduler scheduler(clock, random);
        // Elapsed time is one day in every row and only the scheduled length differs, so the
        // stability is 5.02 in all of them.
        const auto state = stateAt(clock.now().addDays(-1), 3.0, 5.0, scheduledDays * Timestamp::kMicrosPerDay);
        const auto s = scheduler.review(QStringLiteral("c"), state, ReviewRating::Hard);
        QCOMPARE(s.stability, 5.02);
        QCOMPARE(daysBetween(clock.now(), s.due), hardDays);
    }

    // Elapsed days are whole minutes over 1440, a fraction: 2.5 days (3,600 minutes, and 30
    // seconds more that do not count) give other stabilities than 2 days do.
    void reviewAfterTwoAndAHalfDays_data() {
        QTest::addColumn<double>("stability");
        QTest::addColumn<double>("difficulty");
        QTest::addColumn<ReviewRating>("rating");
        QTest::addColumn<double>("nextStability");
        QTest::addColumn<double>("nextDifficulty");
        // The same card after exactly two days gave 0.61, 7.51, 10.96 and 18.52 in
        // reviewAfterTwoDays; the extra half day raises each stability. The difficulties match
        // that table, since elapsed time plays no part in them.
        QTest::addRow("first good, again") << 2.3065 << 2.12 << ReviewRating::Again << 0.62 << 7.4;
        QTest::addRow("first good, hard") << 2.3065 << 2.12 << ReviewRating::Hard << 8.42 << 4.76;
        QTest::addRow("first good, good") << 2.3065 << 2.12 << ReviewRating::Good << 12.47 << 2.12;
        QTest::addRow("first good, easy") << 2.3065 << 2.12 << ReviewRating::Easy << 21.34 << 1.0;
        QTest::addRow("S 10 D 5, again") << 10.0 << 5.0 << ReviewRating::Again << 1.25 << 8.35;
        QTest::addRow("S 10 D 5, hard") << 10.0 << 5.0 << ReviewRating::Hard << 14.29 << 6.67;
        QTest::addRow("S 10 D 5, good") << 10.0 << 5.0 << ReviewRating::Good << 17.13 << 5.0;
        QTest::addRow("S 10 D 5, easy") << 10.0 << 5.0 << ReviewRating::Easy << 23.35 << 3.32;
    }
    void reviewAfterTwoAndAHalfDays() {
        QFETCH(double, stability);
        QFETCH(double, difficulty);
        QFETCH(ReviewRating, rating);
        QFETCH(double, nextStability);
        QFETCH(double, nextDifficulty);
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        // 216,030 seconds hold 3,600 whole minutes, and 3,600 / 1,440 = 2.5 days. Counting the odd
        // 30 seconds would make the elapsed time slightly longer than that.
        const qint64 elapsed = 3600 * Timestamp::kMicrosPerMinute + 30 * Timestamp::kMicrosPerSecond;
        const auto state = stateAt(clock.now().addMicros(-elapsed), stability, difficulty, 2 * Timestamp::kMicrosPerDay);
        const SrsCardState s = scheduler.review(QStringLiteral("c"), state, rating);
        QCOMPARE(s.stability, nextStability);
        QCOMPARE(s.difficulty, nextDifficulty);
    }

    // Counts at the top of their range stay there; the state is still written.
    void countsSaturateAtTheTop_data() {
        QTest::addColumn<ReviewRating>("rating");
        QTest::addColumn<qint64>("reps");
        QTest::addColumn<qint64>("lapses");
        QTest::addColumn<qint64>("nextReps");
        QTest::addColumn<qint64>("nextLapses");
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        // Adding one to the highest qint64 is signed overflow, which is undefined in C++, so the
        // count has to be tested before it is raised.
        QTest::addRow("again at the top") << ReviewRating::Again << kMax << kMax << kMax << kMax;
        QTest::addRow("good at the top") << ReviewRating::Good << kMax << kMax << kMax << kMax;
        QTest::addRow("again just below") << ReviewRating::Again << kMax - 1 << kMax - 1 << kMax << kMax;
        // Good adds a rep but no lapse, so only one of the two counts reaches the top.
        QTest::addRow("good just below") << ReviewRating::Good << kMax - 1 << kMax - 1 << kMax << kMax - 1;
        // Three billion does not fit in a signed 32-bit integer, so a count narrowed anywhere on
        // the way would show here.
        QTest::addRow("past 32 bits") << ReviewRating::Again << qint64(1) << 3'000'000'000LL << qint64(2) << 3'000'000'001LL;
    }
    void countsSaturateAtTheTop() {
        QFETCH(ReviewRating, rating);
        QFETCH(qint64, reps);
        QFETCH(qint64, lapses);
        QFETCH(qint64, nextReps);
        QFETCH(qint64, nextLapses);
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        SrsCardState state = stateAt(clock.now().addDays(-2), 2.3065, 2.12, 2 * Timestamp::kMicrosPerDay);
        state.reps = reps;
        state.lapses = lapses;
        const SrsCardState s = scheduler.review(QStringLiteral("c"), state, rating);
        QCOMPARE(s.reps, nextReps);
        QCOMPARE(s.lapses, nextLapses);
    }

    void elapsedTimeCountsWholeMinutes_data() {
        QTest::addColumn<qint64>("elapsedMicros");
        QTest::addRow("clock moved back a day") << -Timestamp::kMicrosPerDay;
        QTest::addRow("59 seconds") << 59 * Timestamp::kMicrosPerSecond;
        QTest::addRow("none") << qint64(0);
    }
    void elapsedTimeCountsWholeMinutes() {
        // t = 0 gives R = 1, so a recall leaves the stability where it was.
        QFETCH(qint64, elapsedMicros);
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        // The sign is turned round: an elapsed time of minus one day puts the last review a day
        // after now. That has to count as zero, just as 59 seconds do.
        const auto state = stateAt(clock.now().addMicros(-elapsedMicros), 10.0, 5.0, 10 * Timestamp::kMicrosPerDay);
        // The three reviews are not chained. Each starts from the same stored state at the same
        // moment, so their results can be compared directly.
        QCOMPARE(scheduler.review(QStringLiteral("c"), state, ReviewRating::Good).stability, 10.0);
        QCOMPARE(scheduler.review(QStringLiteral("c"), state, ReviewRating::Easy).stability, 10.0);
        QVERIFY(scheduler.review(QStringLiteral("c"), state, ReviewRating::Again).stability < 10.0);
    }

    void damagedStoredValuesStayFinite_data() {
        QTest::addColumn<double>("stability");
        QTest::addColumn<double>("difficulty");
        // The scheduler's own results stay clear of these values, as the tests above check:
        // stability rests at 0.01 at the lowest and difficulty keeps within 1 to 10.
        QTest::addRow("zero stability") << 0.0 << 5.0;
        QTest::addRow("negative stability") << -4.0 << 5.0;
        QTest::addRow("difficulty out of range") << 5.0 << -3.0;
        QTest::addRow("difficulty too high") << 5.0 << 42.0;
    }

    // In low-stability states every recall interval rounds to one day; the ordering still puts a
    // day between hard and good and between good and easy.
    void lowStabilityIntervalsStayADayApart_data() {
        QTest::addColumn<double>("stability");
        QTest::addColumn<double>("difficulty");
        QTest::addColumn<qint64>("elapsedMinutes");
        QTest::addRow("after a lapse, at once") << 0.01 << 9.0 << qint64(0);
        QTest::addRow("after a lapse, ten minutes on") << 0.05 << 7.5 << qint64(10);
        QTest::addRow("short stability, reviewed early") << 0.3 << 5.0 << qint64(60);
        QTest::addRow("hardest card, an hour on") << 0.2 << 10.0 << qint64(60);
    }
    void lowStabilityIntervalsStayADayApart() {
        QFETCH(double, stability);
        QFETCH(double, difficulty);
        QFETCH(qint64, elapsedMinutes);
        FakeClock clock;
        ScriptedRandom random({kLowest});
        FsrsScheduler scheduler(clock, random);
        const auto state = stateAt(clock.now().addMicros(-elapsedMinutes * Timestamp::kMicrosPerMinute), stability, difficulty,
                                   Timestamp::kMicrosPerDay);
        QList<qint64> days;
        for (auto rating : {ReviewRating::Hard, ReviewRating::Good, ReviewRating::Easy})
            days << daysBetween(clock.now(), scheduler.review(QStringLiteral("c"), state, rating).due);
        // Each interval is 1 before ordering, so good becomes max(1, 1 + 1) = 2 and easy max(1, 2
        // + 1) = 3. The longer intervals come from the order rule and not from stability, so they
        // bring no fuzz with them.
        QCOMPARE(days, (QList<qint64>{1, 2, 3}));
        QCOMPARE(random.draws(), 0);  // nothing this short is fuzzed
    }
    void damagedStoredValuesStayFinite() {
        QFETCH(double, stability);
        QFETCH(double, difficulty);
        FakeClock clock;
        ScriptedRandom random;
        FsrsScheduler scheduler(clock, random);
        const auto state = stateAt(clock.now().addDays(-2), stability, difficulty, 2 * Timestamp::kMicrosPerDay);
        for (auto rating : {ReviewRating::Again, ReviewRating::Hard, ReviewRating::Good, ReviewRating::Easy}) {
            const auto s = scheduler.review(QStringLiteral("c"), state, rating);
            // Both checks are needed: infinity is greater than zero, so the comparison alone would
            // let it through.
            QVERIFY(std::isfinite(s.stability) && s.stability > 0);
            QVERIFY(s.difficulty >= 1.0 && s.difficulty <= 10.0);
            const qint64 days = daysBetween(clock.now(), s.due);
            QVERIFY(days >= 1 && days <= FsrsScheduler::kMaximumInterval);
        }
    }
};

// The Q_OBJECT class is defined in this source file, so the generated moc code has to be included
// after it; without that the test slots have no meta-object to be found through.
TIVORN_TEST_APPLESS_MAIN(TestFsrsScheduler)
#include "test_fsrs_scheduler.moc"
