// The settings row's readers (the overrides' and the backend settings' word lists differ), the
// backend settings record, and both stores without a configured backend.

#include "wait_task.h"

#include "models/app_config_overrides.h"
#include "models/backend_settings.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"

#include <QSignalSpy>
#include <QTest>
#include "test_main.h"

#include <limits>


namespace {

Json settingsStoresRow(const char* column, const Json& value) {
    Json r = Json::object();
    r[column] = value;
    return r;
}

}  // namespace

class TestSettingsStores final : public QObject {
    Q_OBJECT

private slots:
    void init() {
        ApiConfig::setValues({});
        AppConfigStore::resetInstance();
        BackendSettingsStore::resetInstance();
    }

    // The backend settings know three words for true and read everything else as false.
    void backendFlagWords_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("boolean true") << Json(true) << true;
        QTest::newRow("boolean false") << Json(false) << false;
        QTest::newRow("number 1") << Json(1) << true;
        QTest::newRow("number 0") << Json(0) << false;
        QTest::newRow("fraction") << Json(0.5) << true;
        QTest::newRow("TRUE in capitals") << Json("TRUE") << true;
        QTest::newRow("Yes") << Json("Yes") << true;
        QTest::newRow("text 1") << Json("1") << true;
        QTest::newRow("blank before yes") << Json(" yes") << false;
        QTest::newRow("on is not a word here") << Json("on") << false;
        QTest::newRow("y is not a word here") << Json("y") << false;
        QTest::newRow("no") << Json("no") << false;
        QTest::newRow("null") << Json(nullptr) << false;
        QTest::newRow("object") << Json::object() << false;
    }
    void backendFlagWords() {
        QFETCH(Json, value);
        QFETCH(bool, expected);
        QCOMPARE(BackendSettings::readFlag(value), expected);
        QCOMPARE(BackendSettings::fromRow(settingsStoresRow("auto_manage_worker", value)).autoManageWorker, expected);
    }

    // The overrides know five words each way, any case but no blanks, and leave the rest absent.
    void overrideBooleanWords_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<std::optional<bool>>("expected");
        QTest::newRow("YES in capitals") << Json("YES") << std::optional<bool>(true);
        QTest::newRow("blank before yes") << Json(" yes") << std::optional<bool>();
        QTest::newRow("on") << Json("On") << std::optional<bool>(true);
        QTest::newRow("y") << Json("Y") << std::optional<bool>(true);
        QTest::newRow("off") << Json("OFF") << std::optional<bool>(false);
        QTest::newRow("n") << Json("n") << std::optional<bool>(false);
        QTest::newRow("text 0") << Json("0") << std::optional<bool>(false);
        QTest::newRow("other word") << Json("maybe") << std::optional<bool>();
        QTest::newRow("number 3") << Json(3) << std::optional<bool>(true);
        QTest::newRow("number 0") << Json(0) << std::optional<bool>(false);
        QTest::newRow("boolean") << Json(false) << std::optional<bool>(false);
        QTest::newRow("null") << Json(nullptr) << std::optional<bool>();
    }
    void overrideBooleanWords() {
        QFETCH(Json, value);
        QFETCH(std::optional<bool>, expected);
        QCOMPARE(AppConfigOverrides::fromRow(settingsStoresRow("generator_text_default", value)).generatorTextDefault, expected);
    }

    void workerStartOnQueueDefaultsToTrue_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<bool>("expected");
        QTest::newRow("column missing") << Json::object() << true;
        QTest::newRow("null") << settingsStoresRow("worker_start_on_queue", nullptr) << true;
        QTest::newRow("no") << settingsStoresRow("worker_start_on_queue", "no") << false;
        QTest::newRow("on") << settingsStoresRow("worker_start_on_queue", "on") << false;
        QTest::newRow("false") << settingsStoresRow("worker_start_on_queue", false) << false;
        QTest::newRow("yes") << settingsStoresRow("worker_start_on_queue", "YES") << true;
    }
    void workerStartOnQueueDefaultsToTrue() {
        QFETCH(Json, row);
        QFETCH(bool, expected);
        QCOMPARE(BackendSettings::fromRow(row).workerStartOnQueue, expected);
    }

    void integerColumns_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<qint64>("expected");
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        constexpr qint64 kMin = std::numeric_limits<qint64>::min();
        QTest::newRow("integer") << Json(30) << qint64(30);
        QTest::newRow("fraction truncated") << Json(90.7) << qint64(90);
        QTest::newRow("negative fraction") << Json(-2.9) << qint64(-2);
        QTest::newRow("text with blanks") << Json(" 45 ") << qint64(45);
        QTest::newRow("fraction as text") << Json("90.7") << qint64(60);
        QTest::newRow("letters") << Json("soon") << qint64(60);
        QTest::newRow("blank") << Json("  ") << qint64(60);
        QTest::newRow("boolean") << Json(true) << qint64(60);
        QTest::newRow("past 32 bits") << Json(1e12) << qint64(1000000000000);
        QTest::newRow("one past the 32-bit bound") << Json(qint64(2147483648)) << qint64(2147483648);
        QTest::newRow("the largest 64-bit number") << Json(kMax) << kMax;
        QTest::newRow("the smallest 64-bit number") << Json(kMin) << kMin;
        QTest::newRow("the largest as text") << Json("9223372036854775807") << kMax;
        QTest::newRow("one past the largest, as text") << Json("9223372036854775808") << qint64(60);
        QTest::newRow("one below the smallest, as text") << Json("-9223372036854775809") << qint64(60);
        QTest::newRow("one past the largest, unsigned") << Json(quint64(9223372036854775808ull)) << qint64(60);
        QTest::newRow("far past 64 bits") << Json(1e19) << qint64(60);
        QTest::newRow("null") << Json(nullptr) << qint64(60);
    }
    void integerColumns() {
        QFETCH(Json, value);
        QFETCH(qint64, expected);
        QCOMPARE(BackendSettings::fromRow(settingsStoresRow("worker_cooldown_seconds", value)).workerCooldownSeconds, expected);
    }

    void languageTargets_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two lines and a trailing comma") << Json("French\r\n German,") << QStringList{"French", "German"};
        QTest::newRow("comma separated") << Json("es, it,,pt") << QStringList{"es", "it", "pt"};
        QTest::newRow("list") << Json::parse(R"([" es ", "", null, 3])") << QStringList{"es", "3"};
        QTest::newRow("blank") << Json(" ") << QStringList{};
        QTest::newRow("null") << Json(nullptr) << QStringList{};
    }
    void languageTargets() {
        QFETCH(Json, value);
        QFETCH(QStringList, expected);
        QCOMPARE(BackendSettings::fromRow(settingsStoresRow("master_language_targets", value)).masterLanguageTargets, expected);
    }

    void emptyRowGivesTheDefaults() {
        const BackendSettings s = BackendSettings::fromRow(Json::object());
        QCOMPARE(s, BackendSettings{});
        QVERIFY(!s.autoManageWorker);
        QVERIFY(s.workerStartOnQueue);
        QCOMPARE(s.workerMinInstances, 0);
        QCOMPARE(s.workerMaxInstances, 1);
        QCOMPARE(s.workerIdleShutdownMinutes, 5);
        QCOMPARE(s.workerCooldownSeconds, 60);
        QCOMPARE(s.workerMaxParallelJobs, 1);
        QCOMPARE((QList<qint64>{s.workerMaxInflightImages, s.workerMaxInflightAudio, s.workerMaxInflightText,
                             s.workerMaxInflightRequestsTotal}),
                 (QList<qint64>{2, 2, 1, 4}));
        // Not a row at all reads the same way.
        QCOMPARE(BackendSettings::fromRow(Json::array()), BackendSettings{});
    }

    void payloadKeepsColumnOrderAndReadsBack() {
        const BackendSettings s = BackendSettings{}.copyWith(
            {.masterLanguageTargets = QStringList{"fr", "de"}, .autoManageWorker = true, .workerCooldownSeconds = 90});
        QVERIFY(s.autoManageWorker);
        QCOMPARE(s.workerCooldownSeconds, 90);
        QCOMPARE(s.workerMaxInstances, 1);  // not given: kept
        const Json payload = s.toPayload(Timestamp::fromMicros(1'700'000'000'000'000, false));
        QStringList keys;
        for (const auto& [key, value] : payload.items()) keys << QString::fromStdString(key);
        QCOMPARE(keys, BackendSettings::columns() + QStringList{"updated_at"});
        QCOMPARE(json::text(payload["updated_at"]), QStringLiteral("2023-11-14T22:13:20.000Z"));
        QCOMPARE(json::dump(payload["master_language_targets"]), QByteArray(R"(["fr","de"])"));
        QCOMPARE(BackendSettings::fromRow(payload), s);
        QCOMPARE(BackendSettings::selectList().count(QStringLiteral(", ")), 19);
    }

    void storesWithoutBackendSettleOnDefaults() {
        AppConfigStore& overrides = AppConfigStore::instance();
        QSignalSpy overridesChanged(&overrides.overrides(), &ObservableSignal::changed);
        QSignalSpy loadingChanged(&overrides.isLoading(), &ObservableSignal::changed);
        testsupport::waitTask(overrides.ensureLoaded());
        QVERIFY(overrides.isLoaded());
        QVERIFY(overrides.overrides()->isEmpty());
        QCOMPARE(overridesChanged.count(), 0);  // the empty record again is no change
        QCOMPARE(loadingChanged.count(), 0);
        QCOMPARE(ApiConfig::overrides(), std::optional<AppConfigOverrides>(AppConfigOverrides{}));
        QCOMPARE(ApiConfig::openAiTextModel(), QStringLiteral("gpt-4o-mini"));
        try {
            testsupport::waitTask(overrides.update(AppConfigOverrides{}));
            QFAIL("saving without a backend must fail");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Supabase is not configured."));
        }
        QCOMPARE(overrides.error().value(), std::nullopt);

        BackendSettingsStore& settings = BackendSettingsStore::instance();
        testsupport::waitTask(settings.ensureLoaded());
        QVERIFY(settings.isLoaded());
        QCOMPARE(settings.settings().value(), BackendSettings{});
        try {
            testsupport::waitTask(settings.update(BackendSettings{}.copyWith({.autoManageWorker = true})));
            QFAIL("saving without a backend must fail");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Supabase is not configured."));
        }
        QCOMPARE(settings.settings().value(), BackendSettings{});
        QVERIFY(!settings.isLoading().value());
    }

    void instancesAreProcessWideUntilReset() {
        AppConfigStore* first = &AppConfigStore::instance();
        QCOMPARE(&AppConfigStore::instance(), first);
        testsupport::waitTask(first->ensureLoaded());
        AppConfigStore::resetInstance();
        QCOMPARE(ApiConfig::overrides(), std::nullopt);
        QVERIFY(!AppConfigStore::instance().isLoaded());
    }
};

TIVORN_TEST_GUILESS_MAIN(TestSettingsStores)
#include "test_settings_stores.moc"
