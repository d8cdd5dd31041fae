/*
 * Checks the calls to the AI providers from both ends: the exact request that goes out, and how
 * each kind of reply or failure is read. Most tests queue a reply on a local fake server, run one
 * call to its end and then look at the result and the recorded request. Tests of time limits, byte
 * bounds and refused addresses use an HTTP client that records and refuses instead. Settings are
 * shared by the whole process, so init() resets them together with the server before each test; a
 * test that needs other settings calls configure() before it makes its request. Two helpers choose
 * a call by its name, so that one data table can cover several operations.
 */
#include "fake_provider_server.h"
#include "platform/base64.h"
#include "platform/http_client.h"
#include "services/api_config.h"
#include "services/eleven_labs_service.h"
#include "services/openai_service.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QSet>
#include <QTest>
#include "test_main.h"

#include <functional>


using testsupport::keysOf;

namespace {

// Has a fixed, recognisable value so that tests can look for it: in the Authorization header,
// where it belongs, and in an error message, where it must not appear.
const QString kOpenaiServiceKey = QStringLiteral("sk-test-openai-key");

using testsupport::failureOf;

// Runs a task for its request alone; its answer does not matter.
template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
    // Gives tasks with different results one common type, which is what lets run() return any
    // operation. A failure still passes through, as the await throws it again here.
    co_await std::move(task);
}

// A card with its picture prompt and audio text filled in, for tests that look at the request and
// only need a reply that can be read.
Json openaiServiceCard(const char* question, const char* answer) {
    return Json{{"question", question}, {"answer", answer}, {"image_prompt", "p"}, {"audio_text", "a"}};
}

// Answers every request with a refusal at once and keeps the time limits each was sent with.
class TimeoutRecordingHttp final : public HttpClient {
public:
    // Records before it answers, so the limits are kept although the call then fails. The 500 ends
    // the operation at once with an error, and no network or waiting is involved.
    QCoro::Task<HttpResponse> postJson(QUrl url, HttpHeaders, QByteArray, HttpLimits limits) override {
        sent.append({url.path(), limits.timeouts});
        bounds.append(limits.maxBytes);
        HttpResponse refused;
        refused.status = 500;
        co_return refused;
    }
    // In the order of the calls; only the path of the address is kept, not its host.
    QList<std::pair<QString, HttpTimeouts>> sent;
    // Runs in step with `sent`: entry 0 here belongs to the same request as entry 0 there.
    QList<qint64> bounds;
};

}  // namespace

class TestOpenAiService final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Has to run before the first init(), because configure() asks the server for its address.
    void initTestCase() {
        QVERIFY(m_server.start());
    }

    // Runs before each test function and each data row. Replies and records from the test before
    // are dropped, and the settings return to the test key and the fake server's address.
    void init() {
        m_server.reset();
        configure({});
    }

    // Leaves no test key or server address behind in the shared settings.
    void cleanupTestCase() {
        ApiConfig::setValues({});
    }

    // --- Request form ------------------------------------------------------------------------

    void flashcardRequestMatchesTheSharedChatForm() {
        configure({{QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("text-model-x")}});
        // The reply has to be queued before the call, since the server answers as soon as the
        // request arrives. It holds one valid card, so the test can only fail over the request.
        m_server.enqueueChatJson(Json{{"cards", Json::array({openaiServiceCard("q", "a")})}});
        testsupport::waitTask(service().generateFlashcards(QStringLiteral("Make 1 card about cats.\n")));

        const RecordedRequest& sent = m_server.lastRequest();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.path, QStringLiteral("/chat/completions"));
        const QList<std::pair<QByteArray, QByteArray>> expectedHeaders{
            {"Authorization", "Bearer " + kOpenaiServiceKey.toUtf8()}, {"Content-Type", "application/json"}};
        // Compares the whole list: an additional header fails the test just as a wrong one does.
        QCOMPARE(callerHeaders(sent), expectedHeaders);

        const Json expected = Json::parse(R"({
            "model": "text-model-x",
            "temperature": 0.7,
            "response_format": {"type": "json_object"},
            "messages": [
                {"role": "system", "content": "You are a flashcard generator. Respond with valid JSON only."},
                {"role": "user", "content": "Make 1 card about cats.\n"}
            ]})");
        COMPARE_JSON(sent.json, expected);
        // Compares the names as a list, so their order in the body counts as well.
        QCOMPARE(keysOf(sent.json), (QStringList{"model", "temperature", "response_format", "messages"}));
        // Looks at the raw text, because parsed values would not show how the number was written:
        // 0.7 must not go out as a long binary fraction.
        QVERIFY(sent.body.contains("\"temperature\":0.7,"));
    }

    // Answers are not streamed: a model that thinks long says nothing until it has finished, and
    // its answer is paid for by then. Those calls wait 10 minutes of silence, as the providers'
    // own clients do; a quick call keeps the ordinary limit.
    void slowProviderCallsWaitTenMinutes_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("idleSeconds");
        QTest::addRow("chat completion") << "chat" << "/chat/completions" << qint64(600);
        QTest::addRow("image") << "image" << "/images/generations" << qint64(600);
        QTest::addRow("speech") << "speech" << "/text-to-speech/voice-1" << qint64(600);
        // The one quick call among the four, and the only one that keeps the ordinary limit of 30
        // seconds.
        QTest::addRow("embedding") << "embedding" << "/embeddings" << qint64(30);
    }
    void slowProviderCallsWaitTenMinutes() {
        QFETCH(QString, call);
        QFETCH(QString, path);
        QFETCH(qint64, idleSeconds);
        TimeoutRecordingHttp http;
        // The failure itself is expected, as the recording client refuses each request. Checking
        // that it is not empty shows that the call got as far as that refusal or an earlier one;
        // the size check below then settles that a request was sent.
        QVERIFY(!providerCallFailure(call, QStringLiteral("https://openai.test"), QStringLiteral("https://speech.test"), http).isEmpty());
        QCOMPARE(http.sent.size(), 1);
        // The two base addresses have no path of their own, so what is recorded is just the part
        // the service adds.
        QCOMPARE(http.sent[0].first, path);
        QCOMPARE(qint64(std::chrono::duration_cast<std::chrono::seconds>(http.sent[0].second.idle).count()), idleSeconds);
    }

    // Besides its silence limit, every provider call has the configured whole deadline and byte
    // bound (the defaults when a setting is missing or out of its range).
    void everyProviderCallHasADeadlineAndAByteBound_data() {
        // The two settings are given as text, the way they are configured, and the expected values
        // as numbers after reading.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("deadline");
        QTest::addColumn<QString>("bound");
        QTest::addColumn<qint64>("deadlineMs");
        QTest::addColumn<qint64>("boundBytes");
        const qint64 mib = 1024 * 1024;
        // Four calls with four kinds of setting give sixteen rows, so a call that forgets its
        // limits fails under its own name.
        for (const char* call : {"chat", "image", "speech", "embedding"}) {
            // Seconds may have a fraction: 2.5 becomes 2500 ms. 1048576 bytes are exactly 1 MiB.
            QTest::addRow("%s, configured", call) << call << "2.5" << "1048576" << qint64(2500) << mib;
            // Empty text means that the setting is not configured at all. The defaults are 300,000
            // ms, which is five minutes, and 32 MiB.
            QTest::addRow("%s, defaults", call) << call << "" << "" << qint64(300'000) << 32 * mib;
            // A value outside the range is replaced by the default and not moved to the nearest
            // allowed one: 1024 bytes gives 32 MiB, not the smallest permitted bound.
            QTest::addRow("%s, out of range", call) << call << "0" << "1024" << qint64(300'000) << 32 * mib;
            QTest::addRow("%s, not numbers", call) << call << "soon" << "lots" << qint64(300'000) << 32 * mib;
        }
    }
    void everyProviderCallHasADeadlineAndAByteBound() {
        QFETCH(QString, call);
        QFETCH(QString, deadline);
        QFETCH(QString, bound);
        QFETCH(qint64, deadlineMs);
        QFETCH(qint64, boundBytes);
        TimeoutRecordingHttp http;
        QHash<QString, QString> settings;
        // An empty column leaves the key out altogether, so the defaults row checks a missing
        // setting and not a blank one.
        if (!deadline.isEmpty()) settings.insert(QStringLiteral("PROVIDER_REQUEST_DEADLINE_SECONDS"), deadline);
        if (!bound.isEmpty()) settings.insert(QStringLiteral("PROVIDER_MAX_RESPONSE_BYTES"), bound);
        QVERIFY(!providerCallFailure(call, QStringLiteral("https://openai.test"), QStringLiteral("https://speech.test"), http, settings).isEmpty());
        QCOMPARE(http.sent.size(), 1);
        QCOMPARE(qint64(http.sent[0].second.total.count()), deadlineMs);
        // value(0) gives 0 for an empty list instead of reading past its end, and 0 matches none
        // of the rows.
        QCOMPARE(http.bounds.value(0), boundBytes);
    }

    // A base address the key may not go to is kept as configured and the call fails, naming the
    // setting, before anything is sent.
    void providerCallsToAnAddressNotAllowedSendNothing_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("setting");
        // The setting named in each row is the one that supplies the address for that call. Speech
        // has its own; the other three share the OpenAI one.
        QTest::addRow("chat completion") << "chat" << "OPENAI_BASE_URL";
        QTest::addRow("image") << "image" << "OPENAI_BASE_URL";
        QTest::addRow("speech") << "speech" << "ELEVENLABS_BASE_URL";
        QTest::addRow("embedding") << "embedding" << "OPENAI_BASE_URL";
    }
    void providerCallsToAnAddressNotAllowedSendNothing() {
        QFETCH(QString, call);
        QFETCH(QString, setting);
        TimeoutRecordingHttp http;
        const QString proxy = QStringLiteral("http://proxy.test/v1");
        // Both services get the same address, so only the name of the setting in the message can
        // tell which one was read.
        const QString failure = providerCallFailure(call, proxy, proxy, http);
        // The message must quote the address as it was configured and put the setting's name after
        // it in brackets, so the user can find what to change.
        QVERIFY2(failure.contains(QStringLiteral("\"http://proxy.test/v1\" (%1)").arg(setting)), qPrintable(failure));
        // The refusal has to come before the request, because a request would already have carried
        // the key.
        QCOMPARE(http.sent.size(), 0);
    }

    // Uses the same service object for both calls. A service that copied its settings when it was
    // constructed would send the first model twice.
    void configurationIsReadAtEachRequest() {
        m_server.enqueueChatJson(Json{{"cards", Json::array({openaiServiceCard("q", "a")})}});
        m_server.enqueueChatJson(Json{{"cards", Json::array({openaiServiceCard("q", "a")})}});
        testsupport::waitTask(service().generateFlashcards(QStringLiteral("p")));
        AppConfigOverrides overrides;
        overrides.openAiTextModel = QStringLiteral("override-model");
        // Changes the model between the two calls without touching the configured values; the
        // override takes precedence over them.
        ApiConfig::setOverrides(overrides);
        testsupport::waitTask(service().generateFlashcards(QStringLiteral("p")));
        // Cleared before the comparisons, because a failing comparison leaves the function at
        // once.
        ApiConfig::setOverrides(std::nullopt);

        // No text model is configured here, so the first request carries the built-in default.
        COMPARE_JSON(m_server.requests().at(0).json["model"], Json("gpt-4o-mini"));
        COMPARE_JSON(m_server.requests().at(1).json["model"], Json("override-model"));
    }

    void missingKeyFailsBeforeAnyRequest_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("keyPresentButEmpty");
        // Six operations, each with the key missing and with the key blank. Both must give the
        // same message, so a blank key counts as none.
        for (const char* op : {"cards", "image", "grid", "embedding", "audit", "advisor"}) {
            QTest::addRow("%s, no key", op) << QString::fromLatin1(op) << false;
            QTest::addRow("%s, empty key", op) << QString::fromLatin1(op) << true;
        }
    }
    void missingKeyFailsBeforeAnyRequest() {
        QFETCH(QString, operation);
        QFETCH(bool, keyPresentButEmpty);
        // Does not go through configure(), which would put the test key back in. The server's
        // address is still set, so a request sent by mistake would arrive there and be counted.
        QHash<QString, QString> values{{QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl()}};
        if (keyPresentButEmpty) {
            values.insert(QStringLiteral("OPENAI_API_KEY"), QString());
        }
        ApiConfig::setValues(values);
        QCOMPARE(failureOf(run(operation)), QStringLiteral("Missing OpenAI API key."));
        // The message alone would not show that the check comes first; the count does.
        QCOMPARE(m_server.requestCount(), 0);
    }

    // The provider's own message is used only if it is non-empty text under error.message.
    // Otherwise the wording falls back to the HTTP status, so the reader does not see raw HTML, a
    // bare number or an empty sentence.
    void errorWording_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("expected");
        QTest::addRow("message under error.message")
            << 401 << QByteArray(R"({"error":{"message":"Invalid key","type":"invalid_request_error"}})")
            << QByteArray("application/json") << QStringLiteral("OpenAI text error: Invalid key");
        QTest::addRow("html body") << 502 << QByteArray("<html><body>Bad gateway</body></html>")
                                   << QByteArray("text/html") << QStringLiteral("OpenAI text request failed (502).");
        QTest::addRow("empty message") << 500 << QByteArray(R"({"error":{"message":""}})")
                                       << QByteArray("application/json")
                                       << QStringLiteral("OpenAI text request failed (500).");
        // A number is not turned into text here, unlike the card fields, where 5 is read as "5".
        QTest::addRow("message not text") << 400 << QByteArray(R"({"error":{"message":42}})")
                                          << QByteArray("application/json")
                                          << QStringLiteral("OpenAI text request failed (400).");
        // The text sits directly under "error" and not under error.message, so it is not picked
        // up.
        QTest::addRow("error is text") << 429 << QByteArray(R"({"error":"Rate limited"})")
                                       << QByteArray("application/json")
                                       << QStringLiteral("OpenAI text request failed (429).");
        QTest::addRow("body is a list") << 503 << QByteArray("[]") << QByteArray("application/json")
                                        << QStringLiteral("OpenAI text request failed (503).");
        QTest::addRow("empty body") << 500 << QByteArray() << QByteArray("application/json")
                                    << QStringLiteral("OpenAI text request failed (500).");
        // Success is judged by the status, not by the lack of an error body: a 304 with nothing in
        // it fails too.
        QTest::addRow("redirect status is a failure too") << 304 << QByteArray() << QByteArray()
                                                          << QStringLiteral("OpenAI text request failed (304).");
    }
    void errorWording() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, expected);
        m_server.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::raw(status, body, contentType));
        QCOMPARE(failureOf(service().generateFlashcards(QStringLiteral("p"))), expected);
    }

    // The label at the start of a failure tells the user which step went wrong. A single image and
    // a grid use the same address and the same label; cards, audit and advisor share an address
    // but differ in label, so the label cannot be derived from the path.
    void eachOperationHasItsLabel_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::addRow("cards") << "cards" << "/chat/completions" << "OpenAI text";
        QTest::addRow("image") << "image" << "/images/generations" << "OpenAI image";
        QTest::addRow("grid") << "grid" << "/images/generations" << "OpenAI image";
        QTest::addRow("embedding") << "embedding" << "/embeddings" << "OpenAI embeddings";
        QTest::addRow("audit") << "audit" << "/chat/completions" << "OpenAI vision";
        QTest::addRow("advisor") << "advisor" << "/chat/completions" << "OpenAI topics";
    }
    void eachOperationHasItsLabel() {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, label);
        // Each row uses its operation twice: first with a message from the provider, then without
        // one, which covers both wordings under the same label.
        m_server.enqueue(path, FakeProviderServer::openAiError(500, QStringLiteral("boom")));
        QCOMPARE(failureOf(run(operation)), label + QStringLiteral(" error: boom"));
        m_server.enqueue(path, FakeProviderServer::openAiError(429, std::nullopt));
        QCOMPARE(failureOf(run(operation)), label + QStringLiteral(" request failed (429)."));
    }

    void networkFailurePropagatesUnchanged() {
        FakeReply drop;
        drop.dropConnection = true;
        // The connection is dropped without any HTTP status, so there is no reply from which the
        // service could build its own wording.
        m_server.serve(QStringLiteral("/chat/completions"), drop);
        try {
            testsupport::waitTask(service().generateFlashcards(QStringLiteral("p")));
            QFAIL("expected a failure");
        } catch (const HttpError& e) {
            QVERIFY(!QString::fromStdString(e.what()).contains(kOpenaiServiceKey));
        }
    }

    // --- Chat replies ------------------------------------------------------------------------

    void chatReplyShape_data() {
        // Goes through the reply from the outside in: body, choices, message, content, cards.
        // Absent or empty parts get a plain sentence about what was not returned; parts of the
        // wrong type get "Unexpected OpenAI reply" with the name of the part.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Wraps the given choices in an otherwise normal completion, so the row's own fault is the
        // only one in the body.
        const auto chat = [](const Json& choices) { return FakeProviderServer::chatCompletionWithChoices(choices).body; };
        // Goes one level deeper: a normal choice whose message has the given content, which may be
        // of any JSON type.
        const auto withContent = [](const Json& content) {
            return FakeProviderServer::chatCompletionWithChoices(
                       Json::array({Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}))
                .body;
        };
        QTest::addRow("no choices") << chat(Json::array()) << "OpenAI returned no choices.";
        QTest::addRow("empty content") << withContent("") << "OpenAI returned an empty response.";
        // A null content is treated like an empty one and not as a wrong type.
        QTest::addRow("null content") << withContent(nullptr) << "OpenAI returned an empty response.";
        QTest::addRow("content without cards") << withContent("{}") << "OpenAI did not return any cards.";
        QTest::addRow("empty cards") << withContent(R"({"cards":[]})") << "OpenAI did not return any cards.";
        // Null again counts as nothing returned, while the text "many" in a later row is a wrong
        // type and gets the other wording.
        QTest::addRow("null cards") << withContent(R"({"cards":null})") << "OpenAI did not return any cards.";
        // A list that is missing differs from one that is empty: the empty one is a valid answer
        // without choices, the missing one means the body is not a completion.
        QTest::addRow("choices missing") << QByteArray(R"({"id":"x"})")
                                         << "Unexpected OpenAI reply: \"choices\" is missing.";
        QTest::addRow("choices not a list") << QByteArray(R"({"choices":{}})")
                                            << "Unexpected OpenAI reply: \"choices\" is not a list.";
        QTest::addRow("message not an object") << chat(Json::array({Json{{"message", "hi"}}}))
                                               << "Unexpected OpenAI reply: the choice's \"message\" is not an object.";
        // The content has to be JSON written as text. An object in its place is refused, even
        // though it could have been read directly.
        QTest::addRow("content not text") << withContent(Json{{"cards", 1}})
                                          << "Unexpected OpenAI reply: \"content\" is not text.";
        QTest::addRow("content not JSON") << withContent("Sure! Here are your cards")
                                          << "Unexpected OpenAI reply: the message content is not valid JSON.";
        QTest::addRow("content is a JSON list") << withContent("[1,2]")
                                                << "Unexpected OpenAI reply: the message content is not a JSON object.";
        QTest::addRow("cards not a list") << withContent(R"({"cards":"many"})")
                                          << "Unexpected OpenAI reply: \"cards\" is not a list.";
        // The first card is fine, and the reply still fails as a whole: one entry that is not an
        // object is not skipped.
        QTest::addRow("card not an object") << withContent(R"({"cards":[{"question":"q"},7]})")
                                            << "Unexpected OpenAI reply: a card is not an object.";
        QTest::addRow("body not JSON") << QByteArray("OK") << "Unexpected OpenAI reply: the body is not valid JSON.";
    }
    void chatReplyShape() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        // The status is 200, so each failure here comes from reading the body and not from the
        // HTTP result.
        m_server.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::raw(200, body, "application/json"));
        QCOMPARE(failureOf(service().generateFlashcards(QStringLiteral("p"))), expected);
    }

    // Reading is lenient inside a card but keeps one difference: a reading that is null or absent
    // becomes nullopt, while an empty text stays an empty text. Numbers and booleans in text
    // fields are taken as their text.
    void cardsAreReadFieldByField() {
        Json content = Json::parse(R"({
            "skill": "Vocabulary",
            "cards": [
                {"question": "猫", "answer": "cat", "question_ruby": [{"base": "猫", "reading": "ねこ"}, {"base": "x"}],
                 "question_reading": "ねこ",
                 "image_prompt": "a cat", "audio_text": "ねこ"},
                {"answer": " spaced ", "question_reading": null, "answer_reading": "", "image_prompt": 5},
                {"question": 12, "answer": true}
            ]})");
        // Annotations may also arrive as the JSON text of their list.
        content["cards"][0]["answer_ruby"] = "[{\"base\":\"cat\",\"reading\":\"kat\"}]";
        m_server.enqueueChatJson(content);
        const FlashcardGenerationOutput output =
            testsupport::waitTask(service().generateFlashcards(QStringLiteral("p")));

        QCOMPARE(output.skill, std::optional<QString>(QStringLiteral("Vocabulary")));
        QCOMPARE(output.cards.size(), 3);
        const FlashcardDraft& first = output.cards[0];
        QCOMPARE(first.question, QStringLiteral("猫"));
        QCOMPARE(first.answer, QStringLiteral("cat"));
        // The reply had two segments. The second, {"base": "x"}, has no reading and is dropped
        // without failing the card.
        QCOMPARE(first.questionRuby, (QList<RubySegment>{{QStringLiteral("猫"), QStringLiteral("ねこ")}}));
        QCOMPARE(first.answerRuby, (QList<RubySegment>{{QStringLiteral("cat"), QStringLiteral("kat")}}));
        QCOMPARE(first.questionReading, std::optional<QString>(QStringLiteral("ねこ")));
        QVERIFY(!first.answerReading.has_value());
        QCOMPARE(first.imagePrompt, QStringLiteral("a cat"));
        QCOMPARE(first.audioText, QStringLiteral("ねこ"));
        // Text generation fills in the picture prompt and the audio text only; the picture and the
        // sound are not part of this reply.
        QVERIFY(!first.imageBytes && !first.audioBytes);

        const FlashcardDraft& second = output.cards[1];
        QCOMPARE(second.question, QString());  // a missing question is the empty text
        // The spaces around the answer are kept: card text is not trimmed, unlike the skill label.
        QCOMPARE(second.answer, QStringLiteral(" spaced "));
        QVERIFY(!second.questionReading.has_value());  // null reading: none, not an empty text
        QCOMPARE(second.answerReading, std::optional<QString>(QString()));
        QCOMPARE(second.imagePrompt, QStringLiteral("5"));
        QCOMPARE(second.audioText, QString());

        QCOMPARE(output.cards[2].question, QStringLiteral("12"));
        QCOMPARE(output.cards[2].answer, QStringLiteral("true"));

        // The replies carry no ids, so the service makes them. The set shows that the three
        // differ, as a repeated id would leave it with fewer than three entries.
        QSet<QString> ids;
        for (const auto& c : output.cards) {
            QVERIFY(c.id.size() >= 14);
            ids.insert(c.id);
        }
        QCOMPARE(ids.size(), 3);
    }

    void skillLabel_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<std::optional<QString>>("expected");
        // Adds a card to the row's members, because a reply without cards fails before its skill
        // label could be compared. The argument is a copy, so the row's own value is not changed.
        const auto with = [](Json members) {
            members["cards"] = Json::array({openaiServiceCard("q", "a")});
            return members;
        };
        // A label that is blank after trimming counts as missing, and the search moves on to the
        // next key.
        QTest::addRow("blank skill falls through to deck_skill")
            << with(Json{{"skill", "  "}, {"deck_skill", "Grammar"}}) << std::optional<QString>(QStringLiteral("Grammar"));
        QTest::addRow("none of the keys") << with(Json::object()) << std::optional<QString>();
        QTest::addRow("null skill, skill_focus") << with(Json{{"skill", nullptr}, {"skill_focus", " Verbs "}})
                                                 << std::optional<QString>(QStringLiteral("Verbs"));
        QTest::addRow("camel case key") << with(Json{{"skillFocus", "Listening"}})
                                        << std::optional<QString>(QStringLiteral("Listening"));
        QTest::addRow("number through its text") << with(Json{{"skill", 3}}) << std::optional<QString>(QStringLiteral("3"));
        // skillFocus is written first in the object and skill still wins: the service's order of
        // keys decides, not the position in the reply.
        QTest::addRow("first key wins") << with(Json{{"skillFocus", "Late"}, {"skill", "Early"}})
                                        << std::optional<QString>(QStringLiteral("Early"));
    }
    void skillLabel() {
        QFETCH(Json, reply);
        QFETCH(std::optional<QString>, expected);
        // Calls the reader directly, without a request, since only the reading of the parsed
        // object is in question.
        QCOMPARE(OpenAiService::readFlashcards(reply).skill, expected);
    }

    // --- Images ------------------------------------------------------------------------------

    void imageRequestBodyAndBase64Reply() {
        configure({{QStringLiteral("OPENAI_IMAGE_MODEL"), QStringLiteral("image-model-x")}});
        // The length is given explicitly: eleven bytes, some of which are not text. They have to
        // come back unchanged from the base64 form.
        const QByteArray png("\x89PNG\r\n\x1a\nabc", 11);
        m_server.enqueueImageB64(png);
        const QByteArray bytes =
            testsupport::waitTask(service().generateImage(QStringLiteral("a cat"), QStringLiteral(" ink ")));
        QCOMPARE(bytes, png);

        const RecordedRequest& sent = m_server.lastRequest();
        QCOMPARE(sent.path, QStringLiteral("/images/generations"));
        // The prompt is put together from three parts: the text, the sentence against lettering,
        // and the style with its spaces trimmed. The two full stops in a row come from the
        // sentence's own one and the one that introduces the style.
        const Json expected{{"model", "image-model-x"},
                            {"prompt", "a cat No text or labels.. Visual style: ink."},
                            {"size", "1024x1024"},
                            {"n", 1}};
        COMPARE_JSON(sent.json, expected);
        QCOMPARE(keysOf(sent.json), (QStringList{"model", "prompt", "size", "n"}));
        // The same number of headers as for chat: the key and the content type.
        QCOMPARE(callerHeaders(sent).size(), 2);
    }

    void imageDeliveredByAddress() {
        const QByteArray png("\x89PNG-by-url", 11);
        m_server.enqueueImageByUrl(png);
        QCOMPARE(testsupport::waitTask(service().generateImage(QStringLiteral("a dog"))), png);
        // One request asks for the picture and a second one fetches it from the address in the
        // reply.
        QCOMPARE(m_server.requestCount(), 2);
        const RecordedRequest& download = m_server.lastRequest();
        QCOMPARE(download.method, QByteArray("GET"));
        QVERIFY(download.path.startsWith(QStringLiteral("/files/")));
        QVERIFY(callerHeaders(download).isEmpty());  // the key stays with the API
    }

    void base64WinsOverAddress() {
        // The item offers both forms, and no reply is queued for the address.
        Json item{{"b64_json", base64::encode("inline")}, {"url", m_server.baseUrl() + "/files/never"}};
        m_server.enqueue(QStringLiteral("/images/generations"),
                         FakeProviderServer::raw(200, json::dump(Json{{"created", 1}, {"data", Json::array({item})}}),
                                                 "application/json"));
        QCOMPARE(testsupport::waitTask(service().generateImage(QStringLiteral("x"))), QByteArray("inline"));
        // The count shows that the address was not even tried, so bytes that are already there
        // cost no second request.
        QCOMPARE(m_server.requestCount(), 1);
    }

    // An empty result and a malformed one are worded differently, as with the chat replies.
    // Missing, null and empty data all count as no data.
    void imageReplyFailures_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addRow("no data") << Json{{"created", 1}} << "OpenAI image generation returned no data.";
        QTest::addRow("null data") << Json{{"data", nullptr}} << "OpenAI image generation returned no data.";
        QTest::addRow("empty data") << Json{{"data", Json::array()}} << "OpenAI image generation returned no data.";
        QTest::addRow("item without image") << Json{{"data", Json::array({Json::object()})}}
                                            << "OpenAI image response was empty.";
        // Empty text is treated like a missing member for both forms; the empty address is not
        // requested.
        QTest::addRow("both empty") << Json{{"data", Json::array({Json{{"b64_json", ""}, {"url", ""}}})}}
                                    << "OpenAI image response was empty.";
        // Base64 that cannot be decoded is an error of its own. It is not reported as an empty
        // response.
        QTest::addRow("undecodable base64") << Json{{"data", Json::array({Json{{"b64_json", "%%%"}}})}}
                                            << "Unexpected OpenAI reply: \"b64_json\" is not valid base64.";
        QTest::addRow("item not an object") << Json{{"data", Json::array({"abc"})}}
                                            << "Unexpected OpenAI reply: the first image is not an object.";
    }
    void imageReplyFailures() {
        QFETCH(Json, reply);
        QFETCH(QString, expected);
        m_server.enqueue(QStringLiteral("/images/generations"),
                         FakeProviderServer::raw(200, json::dump(reply), "application/json"));
        QCOMPARE(failureOf(service().generateImage(QStringLiteral("x"))), expected);
    }

    void imageDownloadFailure() {
        m_server.enqueue(QStringLiteral("/images/generations"),
                         FakeProviderServer::imageUrl(m_server.baseUrl() + QStringLiteral("/files/missing.png")));
        // The address in the first reply leads back to the fake server, so the second request
        // arrives and gets the 404. The failure then names the download, not the generation, and
        // leaves out the body text "gone".
        m_server.enqueue(QStringLiteral("/files/missing.png"), FakeProviderServer::raw(404, "gone", "text/plain"));
        QCOMPARE(failureOf(service().generateImage(QStringLiteral("x"))),
                 QStringLiteral("OpenAI image download failed (404)."));
    }

    void imageAddressMustBeSafe() {
        // A plain http address outside the test server. It comes from the reply and not from the
        // settings, so it has to be checked separately.
        m_server.enqueue(QStringLiteral("/images/generations"),
                         FakeProviderServer::imageUrl(QStringLiteral("http://files.example.com/a.png")));
        QVERIFY(failureOf(service().generateImage(QStringLiteral("x"))).startsWith(QStringLiteral("Refusing")));
        // The one request is the generation itself; the address was refused before anything was
        // fetched from it.
        QCOMPARE(m_server.requestCount(), 1);
    }

    // The sentence against lettering is added unless the prompt already contains such a phrase.
    // The rows cover "no text", "no labels" and "no lettering", one of them in capitals, so the
    // search ignores letter case.
    void mergedImagePrompt_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<std::optional<QString>>("style");
        QTest::addColumn<QString>("expected");
        // The prompt brings its own phrase, so only the style is added, after a single full stop.
        QTest::addRow("guard already in prompt, with style")
            << "a cat, no text" << std::optional<QString>("ink") << "a cat, no text. Visual style: ink.";
        QTest::addRow("no style") << "a cat" << std::optional<QString>() << "a cat No text or labels.";
        QTest::addRow("blank style") << "a cat" << std::optional<QString>("  ") << "a cat No text or labels.";
        QTest::addRow("style trimmed, guard kept")
            << "a cat" << std::optional<QString>(" watercolor ") << "a cat No text or labels.. Visual style: watercolor.";
        QTest::addRow("guard phrase in capitals") << "Tree, NO LABELS" << std::optional<QString>() << "Tree, NO LABELS";
        QTest::addRow("no lettering") << "sign with no lettering" << std::optional<QString>() << "sign with no lettering";
        // The prompt is used as it stands: its trailing space and the one before the added
        // sentence make two. The style, in contrast, is trimmed.
        QTest::addRow("prompt not trimmed") << " a cat " << std::optional<QString>() << " a cat  No text or labels.";
    }
    void mergedImagePrompt() {
        QFETCH(QString, prompt);
        QFETCH(std::optional<QString>, style);
        QFETCH(QString, expected);
        QCOMPARE(OpenAiService::mergeImagePrompt(prompt, style), expected);
    }

    // All rows use a grid size of 2, so there are 4 tiles, and the number of prompts is set
    // against that: fewer, more and exactly as many.
    void gridPrompt_data() {
        QTest::addColumn<QStringList>("prompts");
        QTest::addColumn<std::optional<QString>>("style");
        QTest::addColumn<QString>("expected");
        // The part that stays the same in each row; only the style line, the numbered prompts and
        // the closing filler line vary.
        const QString head = QStringLiteral(
            "Create a single square image that is a 2x2 grid of 4 tiles.\n"
            "Each tile should be a distinct illustration based on the prompts below, ordered left-to-right, "
            "top-to-bottom.\n"
            "No text, labels, or borders. Keep tiles aligned with clean separations and no padding.\n");
        // The blank second prompt is replaced and not removed, so pear stays number 3 and keeps
        // its tile. Three prompts for four tiles leave one over, which calls for the closing line.
        QTest::addRow("three prompts get the filler line")
            << QStringList{" apple ", "", "pear"} << std::optional<QString>()
            << head + "Tile prompts:\n1. apple\n2. Soft abstract texture\n3. pear\n"
                      "For any remaining tiles, create neutral, soft background textures.\n";
        // The fifth prompt has no tile and is dropped. With all four tiles in use the filler line
        // is left out.
        QTest::addRow("five prompts: first four, no filler")
            << QStringList{"a", "b", "c", "d", "e"} << std::optional<QString>(" flat ")
            << head + "Apply this visual style consistently: flat.\nTile prompts:\n1. a\n2. b\n3. c\n4. d\n";
        QTest::addRow("blank style is left out")
            << QStringList{"a", "b", "c", "d"} << std::optional<QString>(" ")
            << head + "Tile prompts:\n1. a\n2. b\n3. c\n4. d\n";
    }
    void gridPrompt() {
        QFETCH(QStringList, prompts);
        QFETCH(std::optional<QString>, style);
        QFETCH(QString, expected);
        QCOMPARE(OpenAiService::buildImageGridPrompt(prompts, style, 2), expected);
    }

    void gridRequestSendsTheGridPromptAlone() {
        m_server.enqueueImageB64("grid");
        const QStringList prompts{"sun", "moon", "star"};
        // Three prompts for a 3x3 grid, so the builder's text for remaining tiles is part of what
        // gets sent.
        QCOMPARE(testsupport::waitTask(service().generateImageGrid(prompts, 3, QStringLiteral("pastel"))),
                 QByteArray("grid"));
        const Json& body = m_server.lastRequest().json;
        // The sent prompt must equal the builder's output exactly. Passing it through
        // mergeImagePrompt as well would add the style a second time.
        COMPARE_JSON(body["prompt"], Json(OpenAiService::buildImageGridPrompt(prompts, QStringLiteral("pastel"), 3)));
        // The grid text has its own wording against text and labels, so the sentence used for
        // single images must not be added.
        QVERIFY(!QString::fromStdString(body["prompt"].get<std::string>()).contains(QStringLiteral("No text or labels.")));
        QCOMPARE(keysOf(body), (QStringList{"model", "prompt", "size", "n"}));
    }

    // --- Embeddings --------------------------------------------------------------------------

    void embeddingRequestAndLenientNumbers() {
        configure({{QStringLiteral("OPENAI_EMBEDDING_MODEL"), QStringLiteral("embed-x")}});
        // Numbers may arrive as text: "0.1" is read as 0.1. The entries "x" and null cannot be
        // read and are left out, so five entries give a vector of three.
        m_server.enqueueEmbedding(Json::array({"0.1", 0.2, "x", nullptr, 3}));
        const QList<double> vector = testsupport::waitTask(service().embedText(QStringLiteral(" Kitchen ")));
        QCOMPARE(vector, (QList<double>{0.1, 0.2, 3.0}));
        const RecordedRequest& sent = m_server.lastRequest();
        QCOMPARE(sent.path, QStringLiteral("/embeddings"));
        // The input is sent with its spaces, exactly as it was passed in.
        COMPARE_JSON(sent.json, (Json{{"model", "embed-x"}, {"input", " Kitchen "}}));
        QCOMPARE(keysOf(sent.json), (QStringList{"model", "input"}));
    }

    // Two different empty results: no entry at all, and an entry without any numbers. An empty
    // vector is a failure and is not handed on as a result.
    void embeddingReplyFailures_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addRow("no data") << Json{{"object", "list"}} << "OpenAI returned no embeddings.";
        QTest::addRow("empty data") << Json{{"data", Json::array()}} << "OpenAI returned no embeddings.";
        QTest::addRow("no vector") << Json{{"data", Json::array({Json{{"index", 0}}})}}
                                   << "OpenAI returned an empty embedding.";
        QTest::addRow("empty vector") << Json{{"data", Json::array({Json{{"embedding", Json::array()}}})}}
                                      << "OpenAI returned an empty embedding.";
    }
    void embeddingReplyFailures() {
        QFETCH(Json, reply);
        QFETCH(QString, expected);
        m_server.enqueue(QStringLiteral("/embeddings"), FakeProviderServer::raw(200, json::dump(reply), "application/json"));
        QCOMPARE(failureOf(service().embedText(QStringLiteral("x"))), expected);
    }

    // --- Vision audit ------------------------------------------------------------------------

    void auditRequestBody() {
        configure({{QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("text-x")}});
        // The reason has spaces around it so that the check below shows it comes back trimmed.
        m_server.enqueueChatJson(Json{{"match", true}, {"confidence", 0.75}, {"reason", "  clear cat  "}});
        const QByteArray png("\x89PNGdata", 8);
        const ImageAuditResult result = testsupport::waitTask(service().auditImageMatch(
            QStringLiteral("猫"), QStringLiteral("Japanese"), QStringLiteral("cat"), QStringLiteral("English"), png,
            QStringLiteral("  Must be a house cat.  ")));
        QVERIFY(result.match);
        QCOMPARE(result.confidence, 0.75);
        QCOMPARE(result.reason, QStringLiteral("clear cat"));

        // The question and answer lines carry their language in brackets. The extra criteria come
        // last, trimmed, after a blank line and under a heading of their own.
        const QString prompt = QStringLiteral(
            "You are verifying if a flashcard image matches the term.\n"
            "Question (Japanese): 猫\n"
            "Answer (English): cat\n"
            "Decide if the image clearly depicts the concept in the question.\n"
            "If the term refers to a color, the image must clearly convey the color itself (e.g., a color swatch or "
            "unambiguous color fill), not just an object that happens to have that color.\n"
            "Return JSON with this shape:\n"
            "{\n"
            "  \"match\": true,\n"
            "  \"confidence\": 0.0,\n"
            "  \"reason\": \"short explanation\"\n"
            "}\n"
            "If the image is ambiguous, contains the wrong object, or is unclear: match=false.\n"
            "\n"
            "Additional audit criteria:\n"
            "Must be a house cat.\n");
        // The whole body is compared, including the picture: the eight bytes appear as a base64
        // data address next to the text, so the picture needs no upload of its own.
        Json expected = Json::object();
        expected["model"] = "text-x";  // the vision model defaults to the text model
        expected["temperature"] = 0.1;
        expected["response_format"] = {{"type", "json_object"}};
        expected["messages"] = Json::array(
            {Json{{"role", "system"}, {"content", "You are a visual audit assistant. Respond with valid JSON only."}},
             Json{{"role", "user"},
                  {"content", Json::array({Json{{"type", "text"}, {"text", prompt}},
                                           Json{{"type", "image_url"},
                                                {"image_url", {{"url", "data:image/png;base64,iVBOR2RhdGE="}}}}})}}});
        COMPARE_JSON(m_server.lastRequest().json, expected);
    }

    // Blank values count as not given. The line with the answer disappears together with its
    // language, so "Decide if" follows directly on the question.
    void auditPromptWithoutAnswerOrCriteria() {
        const QString prompt = OpenAiService::buildAuditPrompt(QStringLiteral("red"), QStringLiteral("English"),
                                                               QStringLiteral("  "), QStringLiteral("French"),
                                                               QStringLiteral(" "));
        QVERIFY(prompt.startsWith(QStringLiteral(
            "You are verifying if a flashcard image matches the term.\nQuestion (English): red\nDecide if")));
        // With blank criteria the prompt ends after the last fixed sentence, without a heading
        // that has nothing below it.
        QVERIFY(prompt.endsWith(QStringLiteral("is unclear: match=false.\n")));
        QVERIFY(!prompt.contains(QStringLiteral("Answer (")));
    }

    void auditReply_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<bool>("match");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("reason");
        // Only a JSON true is a match; the text "true" is not, so a loosely written reply counts
        // as a mismatch. The confidence is more lenient and does accept a number written as text.
        QTest::addRow("texts are not a verdict") << Json{{"match", "true"}, {"confidence", "0.9"}} << false << 0.9 << "";
        QTest::addRow("nothing") << Json::object() << false << 0.0 << "";
        // A confidence that cannot be read becomes 0 and does not fail the audit. The reason takes
        // the number 5 as its text.
        QTest::addRow("unreadable confidence") << Json{{"match", false}, {"confidence", "high"}, {"reason", 5}} << false
                                               << 0.0 << "5";
        QTest::addRow("integer confidence") << Json{{"match", true}, {"confidence", 1}} << true << 1.0 << "";
    }
    void auditReply() {
        QFETCH(Json, reply);
        QFETCH(bool, match);
        QFETCH(double, confidence);
        QFETCH(QString, reason);
        const ImageAuditResult result = OpenAiService::readAudit(reply);
        QCOMPARE(result.match, match);
        QCOMPARE(result.confidence, confidence);
        QCOMPARE(result.reason, reason);
    }

    // --- Advisor chat ------------------------------------------------------------------------

    void advisorChatUsesTheTextModelAndReturnsTheObject() {
        // The two models are given different names, because the vision model otherwise falls back
        // to the text model and a mix-up would not show.
        configure({{QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("text-y")},
                   {QStringLiteral("OPENAI_VISION_MODEL"), QStringLiteral("vision-y")}});
        m_server.enqueueChatJson(Json{{"summary", "s"}, {"topics", Json::array()}});
        // The first argument is the label for failures. It does not appear in the body expected
        // below, where only the system text, the temperature and the user text are used.
        const Json object = testsupport::waitTask(service().advisorChat(
            QStringLiteral("OpenAI topics"), QStringLiteral("You are a study goal expansion assistant."), 0.35,
            QStringLiteral("Goal: Spanish\n")));
        // The object is handed back as it came, with its empty list: judging the content is left
        // to the caller.
        COMPARE_JSON(object, (Json{{"summary", "s"}, {"topics", Json::array()}}));
        const Json expected = Json::parse(R"({
            "model": "text-y",
            "temperature": 0.35,
            "response_format": {"type": "json_object"},
            "messages": [
                {"role": "system", "content": "You are a study goal expansion assistant."},
                {"role": "user", "content": "Goal: Spanish\n"}
            ]})");
        COMPARE_JSON(m_server.lastRequest().json, expected);
    }

    void baseAddressIsUsedAsWritten() {
        // The path in the base address is kept and the service adds only its own part,
        // "/embeddings". The "/v1" has to come from the setting; the service does not add it.
        configure({{QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl() + QStringLiteral("/v1")}});
        m_server.enqueue(QStringLiteral("/v1/embeddings"), FakeProviderServer::embedding(Json::array({1})));
        QCOMPARE(testsupport::waitTask(service().embedText(QStringLiteral("x"))), QList<double>{1.0});
        QCOMPARE(m_server.lastRequest().path, QStringLiteral("/v1/embeddings"));
    }

private:
    // The failure of one provider call ("chat", "image", "speech" or "embedding") made through
    // `http` with the two base addresses.
    QString providerCallFailure(const QString& call, const QString& openAiBase, const QString& speechBase, HttpClient& http,
                                QHash<QString, QString> extra = {}) {
        // Inserted after the caller's extra settings, so the two addresses and the speech key win
        // if `extra` has them too.
        extra.insert(QStringLiteral("OPENAI_BASE_URL"), openAiBase);
        extra.insert(QStringLiteral("ELEVENLABS_API_KEY"), QStringLiteral("el-test-key"));
        extra.insert(QStringLiteral("ELEVENLABS_BASE_URL"), speechBase);
        configure(extra);
        // Built on the client passed in and not on the shared one, so the test sees this call's
        // requests only. Both objects outlive the call, because failureOf has its message before
        // the function returns.
        OpenAiService openAi(http);
        ElevenLabsService speech(http);
        if (call == QLatin1String("chat")) return failureOf(discard(openAi.generateFlashcards(QStringLiteral("cards"))));
        if (call == QLatin1String("image")) return failureOf(discard(openAi.generateImage(QStringLiteral("a cat"))));
        if (call == QLatin1String("speech"))
            return failureOf(discard(speech.synthesizeSpeech(QStringLiteral("hola"), QStringLiteral("voice-1"))));
        // Any other name ends up here, so a misspelt one would run the embedding call without
        // notice.
        return failureOf(discard(openAi.embedText(QStringLiteral("cats"))));
    }

    // Replaces the settings as a whole: a key set by an earlier call and not passed again is gone
    // afterwards. The entries in `extra` are inserted last, so they can replace even the key and
    // the base address.
    void configure(const QHash<QString, QString>& extra) {
        QHash<QString, QString> values{{QStringLiteral("OPENAI_API_KEY"), kOpenaiServiceKey},
                                       {QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            values.insert(it.key(), it.value());
        }
        ApiConfig::setValues(values);
        // Overrides take precedence over these values, so one left behind would hide what was just
        // configured.
        ApiConfig::setOverrides(std::nullopt);
    }

    // One object serves all tests. That works because the service reads its settings at each
    // request, so a new configure() takes effect without building it again.
    OpenAiService& service() {
        return m_service;
    }

    // One request of the named operation, its result dropped.
    QCoro::Task<void> run(const QString& operation) {
        // One short text stands in for each argument, as only the path, the label or the failure
        // of these calls is looked at.
        const QString p = QStringLiteral("p");
        if (operation == QLatin1String("cards")) {
            return discard(m_service.generateFlashcards(p));
        }
        if (operation == QLatin1String("image")) {
            return discard(m_service.generateImage(p));
        }
        if (operation == QLatin1String("grid")) {
            return discard(m_service.generateImageGrid(QStringList{p}, 2, std::nullopt));
        }
        if (operation == QLatin1String("embedding")) {
            return discard(m_service.embedText(p));
        }
        if (operation == QLatin1String("audit")) {
            return discard(m_service.auditImageMatch(p, p, p, p, p.toUtf8()));
        }
        // Reached by "advisor" and by any name not listed above.
        return discard(m_service.advisorChat(QStringLiteral("OpenAI topics"), p, 0.4, p));
    }

    FakeProviderServer m_server;
    // Declared before the service, which is given this client when it is constructed. Members are
    // built in this order and destroyed in reverse, so the client is there for the service's whole
    // life.
    HttpClient m_http;
    OpenAiService m_service{m_http};
};

// These tests open no window, hence the variant without a GUI. The moc include below it is needed
// because the class with Q_OBJECT is defined in this .cpp.
TIVORN_TEST_GUILESS_MAIN(TestOpenAiService)
#include "test_openai_service.moc"
