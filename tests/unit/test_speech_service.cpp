#include "fake_provider_server.h"
#include "platform/http_client.h"
#include "services/api_config.h"
#include "services/eleven_labs_service.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QSet>
#include <QTest>
#include "test_main.h"

namespace {

using ConfigValues = QHash<QString, QString>;

const QString kSpeechServiceKey = QStringLiteral("el-test-key");

using testsupport::failureOf;

}  // namespace

class TestSpeechService final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_server.start());
    }

    void init() {
        m_server.reset();
        configure({{QStringLiteral("ELEVENLABS_API_KEY"), kSpeechServiceKey},
                   {QStringLiteral("ELEVENLABS_VOICE_ID"), QStringLiteral("default-voice")}});
    }

    void cleanupTestCase() {
        ApiConfig::setValues({});
    }

    void requestFormAndAudioBytes() {
        configure({{QStringLiteral("ELEVENLABS_API_KEY"), kSpeechServiceKey},
                   {QStringLiteral("ELEVENLABS_MODEL_ID"), QStringLiteral("model-x")}});
        const QByteArray mp3("ID3\x04\x00\x00\xff\xfb", 8);
        m_server.enqueueSpeech(mp3);
        const QByteArray audio =
            testsupport::waitTask(m_service.synthesizeSpeech(QStringLiteral(" ねこ "), QStringLiteral(" voice-1 ")));
        QCOMPARE(audio, mp3);

        const RecordedRequest& sent = m_server.lastRequest();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, QStringLiteral("/text-to-speech/voice-1"));
        const QList<std::pair<QByteArray, QByteArray>> expectedHeaders{
            {"xi-api-key", kSpeechServiceKey.toUtf8()}, {"Content-Type", "application/json"}, {"accept", "audio/mpeg"}};
        QCOMPARE(callerHeaders(sent), expectedHeaders);
        // Key order and the untrimmed text matter: the provider receives exactly this object.
        QCOMPARE(sent.body, QByteArray("{\"text\":\" \xe3\x81\xad\xe3\x81\x93 \",\"model_id\":\"model-x\","
                                       "\"voice_settings\":{\"stability\":0.4,\"similarity_boost\":0.7}}"));
    }

    void voiceResolution_data() {
        QTest::addColumn<std::optional<QString>>("voiceId");
        QTest::addColumn<QString>("path");
        QTest::addRow("blank id takes the default voice") << std::optional<QString>("   ")
                                                          << "/text-to-speech/default-voice";
        QTest::addRow("no id takes the default voice") << std::optional<QString>() << "/text-to-speech/default-voice";
        QTest::addRow("a given id wins") << std::optional<QString>("abc123") << "/text-to-speech/abc123";
        QTest::addRow("an id stays one path segment")
            << std::optional<QString>("a/../b?x=1") << "/text-to-speech/a%2F..%2Fb%3Fx%3D1";
    }
    void voiceResolution() {
        QFETCH(std::optional<QString>, voiceId);
        QFETCH(QString, path);
        m_server.enqueueSpeech("mp3");
        testsupport::waitTask(m_service.synthesizeSpeech(QStringLiteral("hola"), voiceId));
        QCOMPARE(m_server.lastRequest().path, path);
        QVERIFY(m_server.lastRequest().target == path);
    }

    void languageVoicesAreTheCallersConcern() {
        configure({{QStringLiteral("ELEVENLABS_API_KEY"), kSpeechServiceKey},
                   {QStringLiteral("ELEVENLABS_VOICE_ID_ES"), QStringLiteral("spanish-voice")}});
        QCOMPARE(failureOf(m_service.synthesizeSpeech(QStringLiteral("hola"), std::nullopt)),
                 QStringLiteral("Missing ElevenLabs voice ID."));
        QCOMPARE(m_server.requestCount(), 0);
    }

    void missingConfiguration_data() {
        QTest::addColumn<ConfigValues>("values");
        QTest::addColumn<std::optional<QString>>("voiceId");
        QTest::addColumn<QString>("expected");
        QTest::addRow("no key, even without a voice")
            << ConfigValues{} << std::optional<QString>() << "Missing ElevenLabs API key.";
        QTest::addRow("empty key")
            << ConfigValues{{"ELEVENLABS_API_KEY", ""}, {"ELEVENLABS_VOICE_ID", "v"}}
            << std::optional<QString>("v") << "Missing ElevenLabs API key.";
        QTest::addRow("blank id and no default voice")
            << ConfigValues{{"ELEVENLABS_API_KEY", "k"}} << std::optional<QString>("  ")
            << "Missing ElevenLabs voice ID.";
        QTest::addRow("default voice of blanks")
            << ConfigValues{{"ELEVENLABS_API_KEY", "k"}, {"ELEVENLABS_VOICE_ID", "  "}}
            << std::optional<QString>() << "Missing ElevenLabs voice ID.";
    }
    void missingConfiguration() {
        QFETCH(ConfigValues, values);
        QFETCH(std::optional<QString>, voiceId);
        QFETCH(QString, expected);
        configure(values);
        QCOMPARE(failureOf(m_service.synthesizeSpeech(QStringLiteral("hola"), voiceId)), expected);
        QCOMPARE(m_server.requestCount(), 0);
    }

    void errorWording_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::addRow("detail text") << 401 << QByteArray(R"({"detail":"Unauthorized"})")
                                     << "ElevenLabs error: Unauthorized";
        QTest::addRow("detail object ends the reading")
            << 422 << QByteArray(R"({"detail":{"status":"invalid","message":"bad"},"error":"also bad"})")
            << "ElevenLabs request failed (422).";
        QTest::addRow("error text") << 500 << QByteArray(R"({"error":"boom"})") << "ElevenLabs error: boom";
        QTest::addRow("empty detail, error text") << 400 << QByteArray(R"({"detail":"","error":"quota"})")
                                                  << "ElevenLabs error: quota";
        QTest::addRow("null detail, error text") << 400 << QByteArray(R"({"detail":null,"error":"quota"})")
                                                 << "ElevenLabs error: quota";
        QTest::addRow("error not text") << 503 << QByteArray(R"({"error":{"message":"x"}})")
                                        << "ElevenLabs request failed (503).";
        QTest::addRow("nothing usable") << 429 << QByteArray(R"({"message":"slow down"})")
                                        << "ElevenLabs request failed (429).";
        QTest::addRow("not JSON") << 502 << QByteArray("<html>Bad gateway</html>") << "ElevenLabs request failed (502).";
        QTest::addRow("JSON list") << 500 << QByteArray(R"(["detail"])") << "ElevenLabs request failed (500).";
    }
    void errorWording() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_server.enqueue(QStringLiteral("/text-to-speech/"), FakeProviderServer::raw(status, body, "application/json"));
        QCOMPARE(failureOf(m_service.synthesizeSpeech(QStringLiteral("hola"), QStringLiteral("v"))), expected);
    }

    void emptyAudioIsReturnedAsIs() {
        m_server.enqueue(QStringLiteral("/text-to-speech/"), FakeProviderServer::raw(200, QByteArray(), "audio/mpeg"));
        QCOMPARE(testsupport::waitTask(m_service.synthesizeSpeech(QStringLiteral("hola"), std::nullopt)), QByteArray());
    }

    void networkFailurePropagatesUnchanged() {
        FakeReply drop;
        drop.dropConnection = true;
        m_server.serve(QStringLiteral("/text-to-speech/default-voice"), drop);
        try {
            testsupport::waitTask(m_service.synthesizeSpeech(QStringLiteral("hola"), std::nullopt));
            QFAIL("expected a failure");
        } catch (const HttpError& e) {
            QVERIFY(!QString::fromStdString(e.what()).contains(kSpeechServiceKey));
        }
    }

private:
    void configure(QHash<QString, QString> values) {
        values.insert(QStringLiteral("ELEVENLABS_BASE_URL"), m_server.baseUrl());
        ApiConfig::setValues(values);
        ApiConfig::setOverrides(std::nullopt);
    }

    FakeProviderServer m_server;
    HttpClient m_http;
    ElevenLabsService m_service{m_http};
};

TIVORN_TEST_GUILESS_MAIN(TestSpeechService)
#include "test_speech_service.moc"
