// The console's Analytics card against the local backend, signed in as an owner: the totals, the
// top events, the shaped week series and both duration histograms come from the recorded events.
// The process runs in UTC like the backend's sessions, so the console's local buckets meet the
// backend's.

#include "gateway_app_run.h"

#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/analytics_section.h"
#include "services/api_config.h"
#include "uikit/motion.h"

#include <QLabel>
#include <QTest>
#include "test_main.h"

#include <ctime>
#include <numeric>
#include <memory>

namespace {

const QString kAnalyticsScreensEmail = QStringLiteral("owner-analytics@example.test");

}  // namespace

class TestAdminAnalyticsScreens final : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<GatewayFixture> m_gateway;

private slots:
    void initTestCase() {
        qputenv("TZ", "UTC");
        tzset();
        Motion::setReducedOverride(true);
        m_gateway = std::make_unique<GatewayFixture>(QStringLiteral(TIVORN_BACKEND_BIN));
        QVERIFY2(m_gateway->start(), qPrintable(m_gateway->error()));
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), m_gateway->url().toString()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), m_gateway->anonKey()}});
        // Events of the last few days: two reviews and a generation today, a download two days back,
        // and one old event outside the week.
        const QList<QStringList> events{
            {QStringLiteral("review_session_ended"), QStringLiteral("u1"), QStringLiteral("s1"), QStringLiteral("90000"), QStringLiteral("2 hours")},
            {QStringLiteral("review_session_ended"), QStringLiteral("u2"), QStringLiteral("s2"), QStringLiteral("400000"), QStringLiteral("3 hours")},
            {QStringLiteral("deck_generation_completed"), QStringLiteral("u1"), QStringLiteral("s1"), QStringLiteral("45000"), QStringLiteral("1 hour")},
            {QStringLiteral("deck_download_completed"), QStringLiteral("u2"), QStringLiteral("s3"), QString(), QStringLiteral("2 days")},
            {QStringLiteral("deck_download_completed"), QStringLiteral("u3"), QStringLiteral("s4"), QString(), QStringLiteral("30 days")},
        };
        for (const auto& e : events) {
            QVERIFY2(m_gateway->exec(QStringLiteral("INSERT INTO public.analytics_events (event_name, user_id, session_id, duration_ms, created_at) "
                                                    "VALUES (?, ?, ?, nullif(?, '')::bigint, now() - ?::interval)"),
                                     {e[0], e[1], e[2], e[3], e[4]}),
                     qPrintable(m_gateway->error()));
        }
    }

    void cleanupTestCase() { m_gateway.reset(); }

    void ownerSeesTheRecordedEvents() {
        QVERIFY(testsupport::signUpAccount(*m_gateway, kAnalyticsScreensEmail, QStringLiteral("owner")));
        auto run = testsupport::startSignedIn(*m_gateway, kAnalyticsScreensEmail);
        QVERIFY(run->auth->user());
        auto* screen = run->openConsole();
        screen->selectTab(AdminTab::analytics);
        screen->card(QStringLiteral("analytics"))->setExpanded(true);
        auto* section = qobject_cast<AnalyticsSection*>(screen->section(AdminSlot::analytics));
        QVERIFY(section);
        QTRY_VERIFY_WITH_TIMEOUT(!section->isLoading() && section->isCached(AnalyticsRange::week), 20000);
        QVERIFY(!section->findChild<QWidget*>(QStringLiteral("analytics.error"))->isVisible());

        QStringList chips;
        for (auto* chip : section->findChildren<QLabel*>(QStringLiteral("analytics.chip"))) {
            chips << chip->property("statLabel").toString() + QLatin1Char('=') + QString::number(chip->property("statValue").toLongLong());
        }
        QCOMPARE(chips, (QStringList{"Events=4", "Users=2", "Sessions=3", "Gen start=0", "Gen done=1", "Reviews=2",
                                     "Downloads=1", "Uploads=0"}));

        const auto series = section->timeseries(AnalyticsRange::week);
        QCOMPARE(series.size(), 8);
        const auto reviews = analytics_shaping::seriesValues(series, &AnalyticsTimeseriesRow::reviewSessions);
        const auto downloads = analytics_shaping::seriesValues(series, &AnalyticsTimeseriesRow::downloads);
        QCOMPARE(std::accumulate(reviews.begin(), reviews.end(), qint64(0)), 2);
        QCOMPARE(std::accumulate(downloads.begin(), downloads.end(), qint64(0)), 1);

        // Week widths: generation 1 minute, reviews 3 minutes (400 s lands in the third bucket).
        const auto generation = section->generationBuckets(AnalyticsRange::week);
        const auto review = section->reviewBuckets(AnalyticsRange::week);
        QCOMPARE(generation.size(), 12);
        QCOMPARE(generation[0].total, 1);
        QCOMPARE(review[0].total, 1);
        QCOMPARE(review[2].total, 1);

        QStringList top;
        for (auto* row : section->findChildren<QWidget*>(QStringLiteral("analytics.topRow"))) {
            QStringList texts;
            for (auto* label : row->findChildren<QLabel*>()) texts << label->text();
            top << texts.join(QLatin1Char('='));
        }
        QCOMPARE(top, (QStringList{"review_session_ended=2", "deck_download_completed=1", "deck_generation_completed=1"}));
    }
};

TIVORN_TEST_MAIN(TestAdminAnalyticsScreens)
#include "test_admin_analytics_screens.moc"
