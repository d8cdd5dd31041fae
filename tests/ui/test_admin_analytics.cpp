// The console's Analytics tab: series shaping into evenly spaced local buckets under two pinned
// time zones, the 12-bucket histograms and their labels, the charts' geometry, and the card
// without a backend and with stored figures. Saves screenshots of the card when
// TIVORN_SCREENSHOT_DIR names a folder.

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/analytics_charts.h"
#include "screens/admin/analytics_section.h"
#include "uikit/tone_label.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/segmented_button.h"
#include "uikit/theme_applier.h"

#include <QDateTime>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

#include <ctime>
#include <numeric>

using namespace analytics_shaping;

namespace {

// Pins the process's local time zone for one case.
class ZoneScope {
public:
    // The initialisers save the old value before the body overwrites it. tzset() then makes the C
    // library read TZ again; changing the variable alone need not affect later local time
    // conversions.
    explicit ZoneScope(const QByteArray& zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", zone);
        tzset();
    }
    // Puts the variable back and rereads it, so the next case starts in the machine's own zone. TZ
    // belongs to the whole process, so the scope must outlive every local time reading that relies
    // on it.
    ~ZoneScope() {
        if (m_had) qputenv("TZ", m_old);
        else qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_old;
    // qgetenv() returns an empty value both for an unset and for an empty TZ. This flag keeps them
    // apart, so that an unset variable is removed again and not left behind as an empty one.
    bool m_had;
};

// The texts carry no offset and are read in the process's current zone, so a ZoneScope must
// already be in place where the instant matters. The result is dereferenced unchecked: the text
// has to parse.
Timestamp local(const QString& text) { return *Timestamp::parse(text); }

AnalyticsTimeseriesRow analyticsRow(const Timestamp& at, qint64 reviews) {
    AnalyticsTimeseriesRow r;
    r.bucket = at;
    r.reviewSessions = reviews;
    return r;
}

// Times are kept as text, not as Timestamps, because the rows are built in seriesSteps_data()
// before any zone is pinned. seriesSteps() parses them once its ZoneScope is active.
struct SeriesCase {
    QByteArray zone;
    AnalyticsRange range;
    QString now;         // local wall clock
    // Counts both ends of the window, so a day of hourly steps has 24 + 1 = 25 points.
    int points;
    QString first;       // local wall clock of the first step
    QString firstLabel;
    QString lastLabel;
};

// The expected labels of the first bucket and of the open-ended last bucket, for the generation
// and the review histogram of one range.
struct DurationCase {
    AnalyticsRange range;
    QString generationFirst, generationLast, reviewFirst, reviewLast;
};

// The whole console with its Analytics card open and no backend. Figures appear only when a test
// calls fill() or stores them itself. As clock feeds timers and both feed appState, the members
// must keep this order.
struct AnalyticsFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    Navigator navigator;
    AdminScreen* screen = nullptr;

    explicit AnalyticsFixture(QSize size = QSize(1200, 1000)) {
        navigator.resize(size);
        auth.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                      QStringLiteral("owner"));
        screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, AdminContext::Options{});
        navigator.setRoot(screen);
        navigator.show();
        screen->selectTab(AdminTab::analytics);
        screen->card(QStringLiteral("analytics"))->setExpanded(true);
    }
    AnalyticsSection* section() const { return static_cast<AnalyticsSection*>(screen->section(AdminSlot::analytics)); }
    // Looks for an error line first and for a tone label second, since the card uses both types. A
    // missing widget and a hidden one both give an empty string, so an empty result does not prove
    // that the widget is absent.
    QString text(const QString& name) const {
        if (auto* line = section()->findChild<admin_widgets::ErrorLine*>(name)) {
            return line->isVisibleTo(section()) ? line->fullText() : QString();
        }
        auto* label = section()->findChild<ToneLabel*>(name);
        return label && label->isVisibleTo(section()) ? label->fullText() : QString();
    }
    // Reads the figures from the chips' properties, not from their visible text, so the comparison
    // does not depend on how numbers are formatted. Hidden chips are left out.
    QStringList chips() const {
        QStringList out;
        for (auto* chip : section()->findChildren<QLabel*>(QStringLiteral("analytics.chip"))) {
            if (chip->isVisibleTo(section())) {
                out << chip->property("statLabel").toString() + QLatin1Char('=') + QString::number(chip->property("statValue").toLongLong());
            }
        }
        return out;
    }

    // A week of figures with a daily rhythm, and both histograms.
    void fill(AnalyticsRange range) {
        // A fixed moment keeps the axis labels, such as Dec 9 and Dec 16, the same on whatever day
        // the test runs.
        const Timestamp now = local(QStringLiteral("2026-12-16T14:30:00"));
        const Timestamp start = rangeStart(now, range);
        QList<AnalyticsTimeseriesRow> rows;
        const qint64 step = rangeInfo(range).stepSeconds * Timestamp::kMicrosPerSecond;
        int i = 0;
        // Starts at the truncated start so that each row lies exactly on a step;
        // normalizeTimeseries() ignores rows between steps. For the week this runs from Dec 9
        // 00:00 to Dec 16 00:00, which makes 8 rows.
        for (Timestamp t = truncateToBucket(start, range); t <= now; t = t.addMicros(step), ++i) {
            // The remainders give an uneven but repeatable curve: the review counts run 4, 11, 9,
            // 7, 5, 12, 10, 8 over the week.
            AnalyticsTimeseriesRow r = analyticsRow(t, 4 + (i * 7) % 9);
            r.downloads = 2 + (i * 5) % 6;
            r.generationStarts = 1 + (i * 3) % 5;
            r.generationCompletes = (i * 3) % 4;
            rows.append(r);
        }
        QList<AnalyticsDurationBucket> generation, review;
        for (int b = 0; b < 12; ++b) {
            // The bounds can stay 0 because normalizeDurationBuckets() works them out from the
            // index and the width. The totals begin 12, 22, 30, 9.
            generation.append({b, 0, 0, qint64(12 - b) * (b % 3 + 1)});
            review.append({b, 0, 0, qint64((b * 5) % 11 + 1)});
        }
        const auto& info = rangeInfo(range);
        // storeCharts() is given series that are already normalized, so the raw rows and buckets
        // pass through the shaping functions first.
        section()->storeCharts(range, normalizeTimeseries(rows, start, now, range),
                               normalizeDurationBuckets(generation, info.generationWidthMs),
                               normalizeDurationBuckets(review, info.reviewWidthMs));
        AnalyticsSummary s{1284, 37, 212, 96, 88, 341, 57, 12};
        // Both maps are keyed by the range's integer value and hold only this range. The three
        // event totals repeat figures of the summary above: 341, 57 and 96.
        section()->storeSummaries({{int(range), s}}, {{int(range),
                                                       {{QStringLiteral("review_session_ended"), 341},
                                                        {QStringLiteral("deck_downloaded"), 57},
                                                        {QStringLiteral("deck_generation_started"), 96}}}});
    }
};

}  // namespace

// Lets the case structs travel through QVariant, which addColumn() and QFETCH rely on. The macro
// has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(SeriesCase)
Q_DECLARE_METATYPE(DurationCase)

class TestAdminAnalytics : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Motion::setReducedOverride(true); }

    void seriesSteps_data() {
        QTest::addColumn<SeriesCase>("c");
        // Both zones expect the same wall-clock results, so steps cut in UTC would fail for New
        // York. The windows there begin and end in December, outside daylight saving time, which
        // lets steps of fixed length start and end on a local midnight; other dates may not.
        for (const char* zone : {"UTC", "America/New_York"}) {
            const QString z = QString::fromLatin1(zone);
            // 14:30 is cut to 14:00 at both ends of the window, which is why the first and last
            // labels are equal.
            QTest::addRow("%s day: 25 hours back to the same hour", qPrintable(z))
                << SeriesCase{QByteArray(zone), AnalyticsRange::day, "2026-12-16T14:30:00", 25, "2026-12-15T14:00:00", "14:00", "14:00"};
            // Seven days before Dec 16 is Dec 9, and with both midnights counted that makes 8
            // points.
            QTest::addRow("%s week: 8 local midnights", qPrintable(z))
                << SeriesCase{QByteArray(zone), AnalyticsRange::week, "2026-12-16T14:30:00", 8, "2026-12-09T00:00:00", "Dec 9", "Dec 16"};
            // Monday 1969-12-29 to Monday 2026-12-14 is 20804 days, or 2972 weeks, hence 2973
            // points. The last label is Dec 14 because now, Dec 16, is a Wednesday.
            QTest::addRow("%s all time: Mondays from the epoch's week", qPrintable(z))
                << SeriesCase{QByteArray(zone), AnalyticsRange::allTime, "2026-12-16T14:30:00", 2973, "1969-12-29T00:00:00", "Dec 29", "Dec 14"};
        }
        // At +05:30, 00:59 local is 19:29 UTC. Cutting to the hour in UTC would give 19:00, which
        // is 00:30 local; the expected step is 00:00.
        QTest::addRow("half-hour zone keeps the wall-clock hour")
            << SeriesCase{"Asia/Kolkata", AnalyticsRange::day, "2026-12-16T00:59:00", 25, "2026-12-15T00:00:00", "00:00", "00:00"};
    }
    void seriesSteps() {
        QFETCH(SeriesCase, c);
        // Has to come before the first local() call, because that reading depends on the zone.
        ZoneScope zone(c.zone);
        const Timestamp now = local(c.now);
        const Timestamp start = rangeStart(now, c.range);
        // One row on a step (the window's second step), one between steps; the later of two rows at one instant wins.
        const qint64 step = rangeInfo(c.range).stepSeconds * Timestamp::kMicrosPerSecond;
        const Timestamp second = local(c.first).addMicros(step);
        // The second step receives 1 and then 5, and the 9 lies a minute past it. Only the 5 may
        // survive: series[1] must hold it, and a total of 5 shows that neither the 1 nor the 9 was
        // added anywhere.
        const QList<AnalyticsTimeseriesRow> rows = {analyticsRow(second, 1), analyticsRow(second.addMicros(Timestamp::kMicrosPerMinute), 9),
                                                    analyticsRow(second, 5)};
        const auto series = normalizeTimeseries(rows, start, now, c.range);
        QCOMPARE(series.size(), c.points);
        QCOMPARE(series.first().bucket, local(c.first));
        QCOMPARE(formatBucketLabel(series.first().bucket, c.range), c.firstLabel);
        QCOMPARE(formatBucketLabel(series.last().bucket, c.range), c.lastLabel);
        // The window closes on the step that contains now, not on the step after it.
        QCOMPARE(series.last().bucket, truncateToBucket(now, c.range));
        QCOMPARE(series[1].reviewSessions, 5);
        const auto values = seriesValues(series, &AnalyticsTimeseriesRow::reviewSessions);
        QCOMPARE(std::accumulate(values.begin(), values.end(), qint64(0)), 5);
        // Checks every gap, so a missing, doubled or shifted step inside the window shows up even
        // when both ends are right.
        for (int i = 1; i < series.size(); ++i) QCOMPARE(series[i - 1].bucket.microsTo(series[i].bucket), step);
    }

    void seriesEdges() {
        ZoneScope zone("America/New_York");
        const Timestamp now = local(QStringLiteral("2026-12-16T14:30:00"));
        const Timestamp start = rangeStart(now, AnalyticsRange::day);
        // Without any rows the result is empty, not 25 zeros. The card relies on this difference
        // to show its "No chart data yet" line.
        QVERIFY(normalizeTimeseries({}, start, now, AnalyticsRange::day).isEmpty());
        // Rows only between the steps: a full series of zeros, not an empty one.
        const auto zeros = normalizeTimeseries({analyticsRow(local(QStringLiteral("2026-12-16T10:15:00")), 3)}, start, now, AnalyticsRange::day);
        QCOMPARE(zeros.size(), 25);
        for (const auto& r : zeros) QCOMPARE(r.reviewSessions, 0);
        // The epoch's text and truncation use the local reading of that instant (19:00 on Wednesday).
        QCOMPARE(rangeStart(now, AnalyticsRange::allTime).millis(), 0);
        // In New York the epoch falls on Wednesday, 31 December 1969. Weeks begin on Monday, so
        // truncation goes back to the 29th.
        QCOMPARE(truncateToBucket(Timestamp::fromMillis(0, false), AnalyticsRange::allTime), local(QStringLiteral("1969-12-29T00:00:00")));
    }

    void durationBuckets_data() {
        QTest::addColumn<DurationCase>("c");
        // The last of the 12 buckets starts at 11 widths. With 30 s buckets that is 330 s, or 5.5
        // minutes, which the label rounds to 6m; with 1 min buckets it is exactly 11m. The other
        // ranges follow the same sum, such as 11 x 3 = 33m.
        QTest::addRow("day") << DurationCase{AnalyticsRange::day, "0s-30s", "\u2265 6m", "0s-1m", "\u2265 11m"};
        QTest::addRow("week") << DurationCase{AnalyticsRange::week, "0s-1m", "\u2265 11m", "0s-3m", "\u2265 33m"};
        QTest::addRow("all time") << DurationCase{AnalyticsRange::allTime, "0s-2m", "\u2265 22m", "0s-5m", "\u2265 55m"};
    }
    void durationBuckets() {
        QFETCH(DurationCase, c);
        const auto& info = rangeInfo(c.range);
        // The service's own bounds are ignored, indexes outside 0..11 dropped, the later duplicate wins.
        const QList<AnalyticsDurationBucket> reply = {{3, 999, 1, 7}, {3, 0, 0, 8}, {12, 0, 0, 50}, {-1, 0, 0, 50}};
        const auto gen = normalizeDurationBuckets(reply, info.generationWidthMs);
        // An empty reply still gives twelve zero buckets, unlike an empty time series, which stays
        // empty.
        const auto rev = normalizeDurationBuckets({}, info.reviewWidthMs);
        QCOMPARE(gen.size(), 12);
        QCOMPARE(rev.size(), 12);
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(gen[i].index, i);
            // Bounds come from index and width alone, so neighbours meet without a gap. For the
            // day range, bucket 3 runs from 90000 to 120000 ms, whatever the 999 and 1 in the
            // reply say.
            QCOMPARE(gen[i].startMs, info.generationWidthMs * i);
            QCOMPARE(gen[i].endMs, info.generationWidthMs * (i + 1));
            QCOMPARE(gen[i].total, i == 3 ? 8 : 0);
        }
        QCOMPARE(formatDurationBucketLabel(gen.first(), false), c.generationFirst);
        // The second argument marks the last bucket, whose label gives only its start, as an open
        // end.
        QCOMPARE(formatDurationBucketLabel(gen.last(), true), c.generationLast);
        QCOMPARE(formatDurationBucketLabel(rev.first(), false), c.reviewFirst);
        QCOMPARE(formatDurationBucketLabel(rev.last(), true), c.reviewLast);
    }

    void durationLabels_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("label");
        // The unit is chosen before rounding: 59999 ms is below a minute, so it is shown in
        // seconds and becomes 60s, not 1m.
        QTest::addRow("just under a minute rounds up in seconds") << qint64(59999) << "60s";
        // Halves go up in either unit: 1.5 minutes becomes 2m and, in the next row, 1.5 seconds
        // becomes 2s.
        QTest::addRow("a minute and a half rounds away from zero") << qint64(90000) << "2m";
        QTest::addRow("half a second rounds up") << qint64(1500) << "2s";
        QTest::addRow("zero") << qint64(0) << "0s";
    }
    void durationLabels() {
        QFETCH(qint64, ms);
        QFETCH(QString, label);
        QCOMPARE(formatDurationLabel(ms), label);
    }

    void chartFrame() {
        using namespace analytics_chart;
        // The plot keeps a margin of 8 on every side, which leaves 300 x 144 of the 316 x 160
        // canvas.
        const QSizeF canvas(316, 160);
        QCOMPARE(plotRect(canvas), QRectF(8, 8, 300, 144));
        // Four divisions need five lines. They are listed from the bottom edge at 152 upwards, 144
        // / 4 = 36 apart, so the last one lies on the top edge at 8.
        const auto grid = gridLines(canvas, 4);
        QCOMPARE(grid.size(), 5);
        for (int i = 0; i < 5; ++i) QCOMPARE(grid[i], QLineF(8, 152 - 36 * i, 308, 152 - 36 * i));
        QCOMPARE(gridLines(canvas, 3).size(), 4);
        QCOMPARE(axisLine(canvas), QLineF(8, 152, 308, 152));
        // One side of zero length is enough to make a canvas undrawable.
        QVERIFY(!drawable(QSizeF(0, 160)));
        QVERIFY(!drawable(QSizeF(316, 0)));
    }

    void linePoints() {
        using namespace analytics_chart;
        const QSizeF canvas(316, 160);
        // The scale never falls below 1 here, so all-zero or empty series can still be divided by
        // it. In the next check the maximum is taken over all the lists, which puts the lines of
        // one chart on a common scale.
        QCOMPARE(scaleMax({{0, 0}, {}}), 1);
        QCOMPARE(scaleMax({{2, 10}, {4}}), 10);
        // One value stands in the middle; all zeros lie on the bottom edge.
        QCOMPARE(analytics_chart::linePoints({5}, 10, canvas), QList<QPointF>{QPointF(158, 80)});
        QCOMPARE(analytics_chart::linePoints({0, 0, 0}, 1, canvas), (QList<QPointF>{{8, 152}, {158, 152}, {308, 152}}));
        // Two or more values spread from the left edge to the right edge; the full value reaches
        // the top at 8.
        QCOMPARE(analytics_chart::linePoints({10, 5}, 10, canvas), (QList<QPointF>{{8, 8}, {308, 80}}));
        QVERIFY(analytics_chart::linePoints({}, 1, canvas).isEmpty());
    }

    void histogramBars_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("gap");
        // The plot is 316 - 16 = 300 wide, so each of the 12 slots has 25 and a fifth of that is
        // 5. In the wider row a slot has 50, and its fifth of 10 is held at 6.
        QTest::addRow("gap a fifth of the slot") << 316.0 << 5.0;
        QTest::addRow("gap capped at 6") << 616.0 << 6.0;
    }
    void histogramBars() {
        QFETCH(double, width);
        QFETCH(double, gap);
        const QSizeF canvas(width, 160);
        QList<qint64> values(12, 0);
        values[2] = 4;
        values[5] = 8;
        const auto bars = analytics_chart::histogramBars(values, canvas);
        QCOMPARE(bars.size(), 12);
        QCOMPARE(analytics_chart::barGap(12, canvas), gap);
        const double plot = width - 16;
        // Gaps lie only between bars, 11 for 12 bars, so the first bar starts on the left edge of
        // the plot and the last one ends on the right edge. For the 616 canvas a bar is (600 - 66)
        // / 12 = 44.5 wide.
        const double barWidth = (plot - gap * 11) / 12;
        for (int i = 0; i < 12; ++i) {
            QCOMPARE(bars[i].left(), 8 + i * (barWidth + gap));
            QCOMPARE(bars[i].width(), barWidth);
            QCOMPARE(bars[i].bottom(), 152.0);
        }
        // The largest value, 8, fills the height of 144 and the others scale with it: 4 gives 72.
        // A zero keeps its slot with a bar of no height, so positions still match bucket indexes.
        QCOMPARE(bars[5].height(), 144.0);
        QCOMPARE(bars[2].height(), 72.0);
        QCOMPARE(bars[0].height(), 0.0);
        QCOMPARE(bars.last().right(), 8 + plot);
    }

    void cardWithoutBackend() {
        AnalyticsFixture f;
        QVERIFY(f.section());
        QCOMPARE(f.text(QStringLiteral("analytics.notConfigured")), QStringLiteral("Supabase is not configured."));
        auto* segments = f.section()->findChild<SegmentedButton*>(QStringLiteral("analytics.range"));
        QCOMPARE((QStringList{segments->label(0), segments->label(1), segments->label(2)}), (QStringList{"24h", "7d", "All"}));
        // The card opens on the middle segment, the week; failedChartLoadShowsItsError() counts on
        // this when it chooses the week again.
        QCOMPARE(segments->selectedIndex(), 1);
        QCOMPARE(f.text(QStringLiteral("analytics.rangeTitle")), QStringLiteral("Last 7 days"));
        QCOMPARE(f.chips(), (QStringList{"Events=0", "Users=0", "Sessions=0", "Gen start=0", "Gen done=0", "Reviews=0",
                                         "Downloads=0", "Uploads=0"}));
        QCOMPARE(f.text(QStringLiteral("analytics.noCharts")), QStringLiteral("No chart data yet for this range."));
        QCOMPARE(f.text(QStringLiteral("analytics.topHeading")), QStringLiteral("Top actions (7d)"));
        QCOMPARE(f.text(QStringLiteral("analytics.noTop")), QStringLiteral("No data yet."));
        // Choosing a range without a backend makes no request and shows that range.
        emit segments->segmentChosen(0);
        // The signal was emitted directly and the button was not clicked, so these lines check the
        // section's reaction and not the button's own selection.
        QCOMPARE(f.section()->range(), AnalyticsRange::day);
        QCOMPARE(f.text(QStringLiteral("analytics.rangeTitle")), QStringLiteral("Last 24 hours"));
        QVERIFY(!f.section()->isChartsLoading());
    }

    void storedFiguresShowChartsOrTheEmptyLine() {
        // Declared before the fixture so that it is destroyed after it: fill() and the labels all
        // read local time in this zone.
        ZoneScope zone("UTC");
        AnalyticsFixture f;
        f.fill(AnalyticsRange::week);
        QCOMPARE(f.chips().first(), QStringLiteral("Events=1284"));
        const auto cards = f.section()->findChildren<AnalyticsChartCard*>();
        QCOMPARE(cards.size(), 4);
        QStringList titles, ends;
        for (auto* card : cards) {
            titles << card->title();
            ends << card->startLabel() + QLatin1Char('|') + card->endLabel();
        }
        QCOMPARE(titles, (QStringList{"Activity over time", "Generation pipeline", "Generation duration", "Review duration"}));
        // The line charts take their end labels from the first and last step, the histograms from
        // the first and last bucket at the week's widths of one and three minutes.
        QCOMPARE(ends, (QStringList{"Dec 9|Dec 16", "Dec 9|Dec 16", "0s-1m|\u2265 11m", "0s-3m|\u2265 33m"}));
        auto* activity = qobject_cast<AnalyticsLineChart*>(cards[0]->chart());
        QStringList series;
        for (const auto& s : activity->series()) series << s.label;
        QCOMPARE(series, (QStringList{"Review sessions", "Downloads", "Gen starts"}));
        QCOMPARE(activity->height(), 160);
        QCOMPARE(activity->divisions(), 4);
        QCOMPARE(qobject_cast<AnalyticsHistogramChart*>(cards[2]->chart())->values().size(), 12);
        QVERIFY(!cards[2]->legend());
        // One row for each of the three events that fill() stored.
        QCOMPARE(f.section()->findChildren<QWidget*>(QStringLiteral("analytics.topRow")).size(), 3);
        // A theme change while the figures show keeps the card whole.
        ThemeApplier::apply(AppTheme::dark());
        // Ends on the light theme so that the dark one does not outlast this case. The count after
        // it must settle at four again, with no card lost or left over from a rebuild.
        ThemeApplier::apply(AppTheme::light());
        QTRY_COMPARE(f.section()->findChildren<AnalyticsChartCard*>().size(), 4);

        // An empty series hides the histograms too, whatever they held.
        f.section()->storeCharts(AnalyticsRange::week, {}, normalizeDurationBuckets({{0, 0, 0, 9}}, 60000),
                                 normalizeDurationBuckets({}, 180000));
        // The generation histogram just stored holds 9 in its first bucket, yet no chart may
        // remain, because the empty series alone decides.
        QCOMPARE(f.text(QStringLiteral("analytics.noCharts")), QStringLiteral("No chart data yet for this range."));
        QVERIFY(f.section()->findChildren<AnalyticsChartCard*>().isEmpty());
    }

    // A failed load of the summaries shows its text and keeps the figures of the last good load.
    void failedSummariesKeepThePreviousFigures() {
        // Set up by hand because AnalyticsFixture passes no backend. The section is used without a
        // console around it.
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                      QStringLiteral("owner"));
        AdminContext::Options options;
        // The options keep a plain pointer to the client, so auth is declared before context and
        // section and outlives both.
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        const QString summary = QStringLiteral("/rest/v1/rpc/analytics_summary");
        auth.server().serve(summary, AuthTestBackend::jsonReply(Json::array({Json{{"total_events", 1284}, {"unique_users", 37}}})));
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_top_events"),
                            AuthTestBackend::jsonReply(Json::array({Json{{"event_name", "deck_downloaded"}, {"total", 57}}})));
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_timeseries"), AuthTestBackend::reply(200, "[]"));
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_duration_histogram"), AuthTestBackend::reply(200, "[]"));
        AnalyticsSection section(context);
        // Keeps only the first two chips, the ones whose figures the served summary names.
        const auto chips = [&] {
            QStringList out;
            for (auto* chip : section.findChildren<QLabel*>(QStringLiteral("analytics.chip"))) {
                out << chip->property("statLabel").toString() + QLatin1Char('=') + QString::number(chip->property("statValue").toLongLong());
            }
            return out.mid(0, 2);
        };
        const auto errorLine = [&] {
            auto* line = section.findChild<admin_widgets::ErrorLine*>(QStringLiteral("analytics.error"));
            // isVisibleTo() asks whether the line would show if the section did, so it works
            // although the section itself is never shown.
            return line && line->isVisibleTo(&section) ? line->fullText() : QString();
        };
        section.start();
        // start() sets off the summaries and the charts, each with its own flag, so both have to
        // be finished.
        QTRY_VERIFY(!section.isLoading() && !section.isChartsLoading());
        QCOMPARE(chips(), (QStringList{"Events=1284", "Users=37"}));
        QCOMPARE(section.findChildren<QWidget*>(QStringLiteral("analytics.topRow")).size(), 1);
        QCOMPARE(errorLine(), QString());

        // Replaces the reply for this one path; the other three go on answering 200, which limits
        // the failure to the summary.
        auth.server().serve(summary, AuthTestBackend::reply(500, R"({"message":"statement timeout"})"));
        section.headerAction();
        // This wait depends on headerAction() having raised the loading flag before it returns;
        // otherwise it could pass ahead of the reload.
        QTRY_VERIFY(!section.isLoading());
        QVERIFY2(errorLine().contains(QStringLiteral("statement timeout")), qPrintable(errorLine()));
        QCOMPARE(chips(), (QStringList{"Events=1284", "Users=37"}));
        // The top actions must outlast the failure as well, not just the chips.
        QCOMPARE(section.findChildren<QWidget*>(QStringLiteral("analytics.topRow")).size(), 1);
    }

    // A failed chart load shows its error where the charts go, and no chart; the summaries stay.
    // Choosing the range again loads it anew.
    void failedChartLoadShowsItsError() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01"), QStringLiteral("owner@example.com"),
                      QStringLiteral("owner"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        const QString series = QStringLiteral("/rest/v1/rpc/analytics_timeseries");
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_summary"),
                            AuthTestBackend::jsonReply(Json::array({Json{{"total_events", 1284}, {"unique_users", 37}}})));
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_top_events"), AuthTestBackend::reply(200, "[]"));
        auth.server().serve(QStringLiteral("/rest/v1/rpc/analytics_duration_histogram"), AuthTestBackend::reply(200, "[]"));
        // Only the time series fails while the histogram request succeeds, so one failed chart
        // request is enough to leave the card without any chart.
        auth.server().serve(series, AuthTestBackend::reply(500, R"({"message":"canceling statement due to statement timeout"})"));
        AnalyticsSection section(context);
        const auto chartsError = [&] {
            auto* line = section.findChild<admin_widgets::ErrorLine*>(QStringLiteral("analytics.chartsError"));
            return line && line->isVisibleTo(&section) ? line->fullText() : QString();
        };
        section.start();
        QTRY_VERIFY(!section.isLoading() && !section.isChartsLoading());
        QVERIFY2(chartsError().contains(QStringLiteral("statement timeout")), qPrintable(chartsError()));
        QVERIFY(section.findChildren<AnalyticsChartCard*>().isEmpty());
        // The empty line must not exist at all here, not merely be hidden, so that a failure is
        // never presented as a range without data.
        QVERIFY(!section.findChild<QWidget*>(QStringLiteral("analytics.noCharts")));
        QCOMPARE(section.findChildren<QLabel*>(QStringLiteral("analytics.chip")).value(0)->property("statValue").toLongLong(), 1284);

        auth.server().serve(series, AuthTestBackend::reply(200, "[]"));
        // The week is already the current range, so choosing it again must send the requests anew
        // and not be skipped as unchanged.
        section.chooseRange(AnalyticsRange::week);
        QTRY_VERIFY(!section.isChartsLoading());
        QCOMPARE(chartsError(), QString());
        // The reload succeeds with no rows, so the error gives way to the line for an empty range.
        QVERIFY(section.findChild<QWidget*>(QStringLiteral("analytics.noCharts")));
    }

    // The card with a week of figures, compact and wide, light and dark.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the case passes and saves nothing.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // The compact window is narrow but much taller than the wide one, 2600 against 1500,
            // and each variant starts from a fresh fixture.
            AnalyticsFixture f(shot.size(QSize(420, 2600), QSize(1280, 1500)));
            f.fill(AnalyticsRange::week);
            QTest::qWait(250);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_analytics_week")));
        });
    }
};

// The test class with Q_OBJECT is defined in this source file, so moc's output is included below
// by the file's name; renaming the file means changing that include too.
TIVORN_TEST_MAIN(TestAdminAnalytics)
#include "test_admin_analytics.moc"
