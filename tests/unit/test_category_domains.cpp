/*
 * Checks how a deck's topic is given a category domain: the topic is embedded, the vector is
 * matched against recorded domains, and a chat model is asked when no match is close enough. The
 * outcome is then recorded as a new or updated row. A fake provider server answers the HTTP
 * requests and a fake store keeps the rows and logs the calls, so the tests can check both results
 * and traffic. Replies must be queued before a resolve starts. The last tests cover the real
 * backend adapter against the same server and the text form of embeddings.
 */
#include "fake_domain_store.h"
#include "fake_provider_server.h"
#include "platform/http_client.h"
#include "platform/timestamp.h"
#include "services/api_config.h"
#include "services/category_domain_service.h"
#include "services/category_domain_supabase_store.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_client.h"
#include "services/openai_service.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QTest>
#include "test_main.h"


namespace {

// Typed as an optional string, unlike std::nullopt, so it can fill a test column and be compared
// with QCOMPARE.
const std::optional<QString> kNone;

std::optional<QString> some(const char* text) {
    return QString::fromUtf8(text);
}

// The user's text is the second chat message, at index 1. A missing or non-text content gives an
// empty string, so a check on it fails instead of crashing.
QString userMessageOf(const RecordedRequest& request) {
    return json::text(request.json["messages"][1]["content"]).value_or(QString());
}

}  // namespace

// init() builds a fresh service and store for each test function and data row, so rows and logged
// calls do not carry over; the server lives on and is only reset.
class TestCategoryDomains final : public QObject {
    Q_OBJECT

private:
    FakeProviderServer m_server;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<OpenAiService> m_openAi;
    // Shared with the service under test, so that a test can prepare replies and read the call log
    // while the service uses the same object.
    std::shared_ptr<FakeDomainStore> m_store;
    std::unique_ptr<CategoryDomainService> m_service;

    // Leaving out `key` or `backend` takes away one prerequisite. The backend address is there to
    // make the backend count as configured: the resolver's database calls go to `m_store`.
    void configure(bool key, bool backend) {
        QHash<QString, QString> values{{QStringLiteral("OPENAI_BASE_URL"), m_server.baseUrl()},
                                       {QStringLiteral("OPENAI_EMBEDDING_MODEL"), QStringLiteral("embed-under-test")},
                                       {QStringLiteral("OPENAI_TEXT_MODEL"), QStringLiteral("text-under-test")}};
        if (key) values.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test-domains"));
        if (backend) {
            values.insert(QStringLiteral("SUPABASE_URL"), QStringLiteral("http://127.0.0.1:1"));
            values.insert(QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("anon-test"));
        }
        // init() has already set a complete configuration, so the rows that lack a key or backend
        // rely on the new values replacing the old ones, not being merged into them.
        ApiConfig::setValues(values);
    }

    // Runs the coroutine to its end and returns its result. `enabled` comes last here, unlike in
    // the service, so that most tests can leave it out.
    std::optional<QString> resolve(std::optional<QString> label, std::optional<QString> learning,
                                   std::optional<QString> skill, const QString& topic, bool enabled = true) {
        return testsupport::waitTask(m_service->resolveDomain(enabled, label, learning, skill, topic));
    }

private Q_SLOTS:
    void initTestCase() {
        // The server must be running before init() calls configure(), which puts its base URL into
        // the settings.
        QVERIFY(m_server.start());
        ApiConfig::setOverrides(std::nullopt);
    }

    void init() {
        m_server.reset();
        configure(true, true);
        m_http = std::make_unique<HttpClient>();
        m_openAi = std::make_unique<OpenAiService>(*m_http);
        m_store = std::make_shared<FakeDomainStore>();
        m_service = std::make_unique<CategoryDomainService>(*m_openAi, m_store);
    }

    // Released in the reverse order of building, since the service is made from the OpenAI service
    // and that one from the HTTP client.
    void cleanup() {
        m_service.reset();
        m_store.reset();
        m_openAi.reset();
        m_http.reset();
    }

    // Each row spoils one prerequisite and leaves the others intact, so a missing check shows up
    // under its own name.
    void answersNothingWithoutItsPrerequisites_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("key");
        QTest::addColumn<bool>("backend");
        QTest::addColumn<bool>("store");
        QTest::addColumn<std::optional<QString>>("skill");
        QTest::addColumn<QString>("topic");
        QTest::addRow("switch off") << false << true << true << true << some("Vocabulary") << QStringLiteral("Tea");
        QTest::addRow("no key") << true << false << true << true << some("Vocabulary") << QStringLiteral("Tea");
        QTest::addRow("backend not configured") << true << true << false << true << some("Vocabulary") << QStringLiteral("Tea");
        QTest::addRow("no backend client") << true << true << true << false << some("Vocabulary") << QStringLiteral("Tea");
        // A path made of nothing but a separator has no segment left, so it counts as blank
        // although the text is not empty.
        QTest::addRow("blank skill") << true << true << true << true << some(" > ") << QStringLiteral("Tea");
        QTest::addRow("no skill") << true << true << true << true << kNone << QStringLiteral("Tea");
        QTest::addRow("blank topic") << true << true << true << true << some("Vocabulary") << QStringLiteral("   ");
    }
    void answersNothingWithoutItsPrerequisites() {
        QFETCH(bool, enabled);
        QFETCH(bool, key);
        QFETCH(bool, backend);
        QFETCH(bool, store);
        QFETCH(std::optional<QString>, skill);
        QFETCH(QString, topic);
        // Called after init() has built the services, so the settings must be read when a domain
        // is resolved, not when the service is constructed.
        configure(key, backend);
        if (!store) m_service = std::make_unique<CategoryDomainService>(*m_openAi, nullptr);
        QCOMPARE(resolve(some("French"), some("French"), skill, topic, enabled), kNone);
        // The prerequisites are checked before the embedding is requested; otherwise a deck that
        // can get no domain would still cost a provider call.
        QCOMPARE(m_server.requestCount(), 0);
        QVERIFY(m_store->calls.isEmpty());
    }

    void reusesAKnownDomainAndRecordsIt() {
        m_server.enqueueEmbedding(Json::array({0.25, -0.5}));
        // The second row has the higher similarity, yet Kitchen is expected: the resolver takes
        // the first row and relies on the order the procedure returns.
        m_store->matchReply = Json::parse(R"j([{"domain": "Kitchen", "similarity": 0.93}, {"domain": "Home", "similarity": 0.95}])j");

        // The inputs are untidy on purpose: "french", "vocab" and the padded topic must reach the
        // embedding, the search and the row as French, Vocabulary and "Pots and pans".
        QCOMPARE(resolve(some("french"), some("French"), some("vocab"), QStringLiteral("  Pots and pans ")),
                 some("Kitchen"));

        QCOMPARE(m_server.requestCount(), 1);
        const RecordedRequest& embedding = m_server.lastRequest();
        QCOMPARE(embedding.path, QStringLiteral("/embeddings"));
        COMPARE_JSON(embedding.json, (Json{{"model", "embed-under-test"}, {"input", "French | Vocabulary | Pots and pans"}}));

        // The order is fixed: search, look up the row, write it. The store starts without rows, so
        // the lookup finds none and the write is an insert.
        QCOMPARE(m_store->calls.size(), 3);
        const FakeDomainStore::Call& rpc = m_store->calls[0];
        QCOMPARE(rpc.operation, QStringLiteral("rpc"));
        QCOMPARE(rpc.target, QStringLiteral("match_category_domains"));
        // The vector travels as text in brackets, not as a JSON array, and the threshold is 0.0:
        // the procedure returns the nearest rows and the resolver applies its own limit
        // afterwards.
        COMPARE_JSON(rpc.payload, Json::parse(R"j({"query_embedding": "[0.25,-0.5]", "match_count": 5,
            "match_threshold": 0.0, "match_language": "French", "match_skill": "Vocabulary"})j"));
        // Compares the text as sent, which tells 0.0 from 0.
        QCOMPARE(json::dumpText(rpc.payload["match_threshold"]), QStringLiteral("0.0"));

        const FakeDomainStore::Call& select = m_store->calls[1];
        QCOMPARE(select.target, QStringLiteral("category_domains"));
        QCOMPARE(select.columns, QStringLiteral("id, usage_count, sample_topics, embedding"));
        // Language, skill and domain together identify a row; dropping one would mix the
        // statistics of different categories.
        QCOMPARE(select.filters, (CategoryDomainStore::Filters{{QStringLiteral("language"), QStringLiteral("French")},
                                                               {QStringLiteral("skill"), QStringLiteral("Vocabulary")},
                                                               {QStringLiteral("domain"), QStringLiteral("Kitchen")}}));

        const FakeDomainStore::Call& insert = m_store->calls[2];
        QCOMPARE(insert.operation, QStringLiteral("insert"));
        QCOMPARE(insert.target, QStringLiteral("category_domains"));
        // A copy, because `updated_at` is erased below while the last check still needs the
        // payload as it was sent.
        Json row = insert.payload;
        const QString updatedAt = json::text(row["updated_at"]).value_or(QString());
        const std::optional<Timestamp> when = Timestamp::parse(updatedAt);
        QVERIFY(when && when->isUtc() && updatedAt.endsWith(QLatin1Char('Z')));
        // The time differs on each run, so it is checked for being UTC and within a minute of now,
        // then removed before the exact comparison.
        QVERIFY(qAbs(when->microsTo(Timestamp::nowUtc())) < 60 * Timestamp::kMicrosPerSecond);
        row.erase("updated_at");
        COMPARE_JSON(row, Json::parse(R"j({"language": "French", "skill": "Vocabulary", "domain": "Kitchen",
            "usage_count": 1, "sample_topics": ["Pots and pans"], "embedding": "[0.25,-0.5]"})j"));
        // The key order of the payload is checked too: the time must come last.
        QCOMPARE(QString::fromStdString(std::prev(insert.payload.end()).key()), QStringLiteral("updated_at"));
    }

    // The limit is 0.8 and includes 0.8 itself. A reply that cannot be used, whether by its shape,
    // its similarity or its domain, leads to the model and not to an error.
    void similarityDecidesBetweenMatchAndModel_data() {
        QTest::addColumn<Json>("matchReply");
        QTest::addColumn<QString>("expected");
        const QString model = QStringLiteral("Model Domain");
        QTest::addRow("0.8 is close enough") << Json::parse(R"j([{"domain": "Kitchen", "similarity": 0.8}])j")
                                             << QStringLiteral("Kitchen");
        QTest::addRow("0.79 is not") << Json::parse(R"j([{"domain": "Kitchen", "similarity": 0.79}])j") << model;
        // A number given as text is read as a number; text that is not one, as in the "high" row,
        // does not count as close.
        QTest::addRow("similarity as text") << Json::parse(R"j([{"domain": "Kitchen", "similarity": "0.91"}])j")
                                            << QStringLiteral("Kitchen");
        QTest::addRow("missing similarity counts as 0") << Json::parse(R"j([{"domain": "Kitchen"}])j") << model;
        QTest::addRow("non-numeric similarity") << Json::parse(R"j([{"domain": "Kitchen", "similarity": "high"}])j") << model;
        // A high similarity is no use without a name, so these two rows must fall through to the
        // model instead of giving an empty domain.
        QTest::addRow("close but no domain") << Json::parse(R"j([{"similarity": 0.99}])j") << model;
        QTest::addRow("close but blank domain") << Json::parse(R"j([{"domain": "  ", "similarity": 0.99}])j") << model;
        QTest::addRow("no rows") << Json::array() << model;
        QTest::addRow("not a list") << Json::parse(R"j({"domain": "Kitchen", "similarity": 0.99})j") << model;
    }
    void similarityDecidesBetweenMatchAndModel() {
        QFETCH(Json, matchReply);
        QFETCH(QString, expected);
        m_server.enqueueEmbedding(Json::array({1, 0}));
        // Queued for all rows, but left unused where the match wins. The lower-case reply also
        // shows that the model's name is capitalised before use.
        m_server.enqueueChatJson(Json{{"domain", "model domain"}});
        m_store->matchReply = matchReply;
        QCOMPARE(resolve(some("English"), some("English"), some("Vocabulary"), QStringLiteral("Tea")), std::optional(expected));
        const bool modelAsked = !m_server.requestsTo(QStringLiteral("/chat/completions")).isEmpty();
        // Checks both directions: the model is asked when the match fails, and no chat request is
        // made when the match is good enough.
        QCOMPARE(modelAsked, expected == QStringLiteral("Model Domain"));
        // The domain is recorded once whether it came from the match or from the model.
        QCOMPARE(m_store->callsOf(QStringLiteral("insert")).size(), 1);
        QCOMPARE(json::text(m_store->callsOf(QStringLiteral("insert"))[0].payload["domain"]), std::optional(expected));
    }

    // Recorded domains are searched unless the label and learning languages are both given and
    // differ. The language of the row is the label language, or the learning language when there
    // is no label.
    void languagesDecideWhetherToSearch_data() {
        QTest::addColumn<std::optional<QString>>("label");
        QTest::addColumn<std::optional<QString>>("learning");
        QTest::addColumn<bool>("searched");
        QTest::addColumn<QString>("rowLanguage");
        QTest::addColumn<QString>("embeddingInput");
        QTest::addColumn<QString>("promptLanguages");
        // The languages differ, so the search is skipped and the model is asked directly; the row
        // is still recorded under English, the label language.
        QTest::addRow("label in another language")
            << some("English") << some("Japanese") << false << QStringLiteral("English")
            << QStringLiteral("English | Vocabulary | Tea")
            << QStringLiteral("Learning language: Japanese\nDomain label language: English\n");
        QTest::addRow("same language, other case")
            << some("french") << some("French") << true << QStringLiteral("French")
            << QStringLiteral("French | Vocabulary | Tea")
            << QStringLiteral("Learning language: French\nDomain label language: French\n");
        // The fallback keeps the learning language as typed, so the row, the search and the label
        // line say "japanese" while the learning line says "Japanese".
        QTest::addRow("no label language: raw learning language")
            << kNone << some("japanese") << true << QStringLiteral("japanese")
            << QStringLiteral("japanese | Vocabulary | Tea")
            << QStringLiteral("Learning language: Japanese\nDomain label language: japanese\n");
        QTest::addRow("no learning language")
            << some("German") << kNone << true << QStringLiteral("German")
            << QStringLiteral("German | Vocabulary | Tea")
            << QStringLiteral("Learning language: \nDomain label language: German\n");
        // An empty language is left out of the embedding text together with its separator:
        // "Vocabulary | Tea", not " | Vocabulary | Tea".
        QTest::addRow("no languages at all")
            << kNone << kNone << true << QString() << QStringLiteral("Vocabulary | Tea")
            << QStringLiteral("Learning language: \nDomain label language: \n");
    }
    void languagesDecideWhetherToSearch() {
        QFETCH(std::optional<QString>, label);
        QFETCH(std::optional<QString>, learning);
        QFETCH(bool, searched);
        QFETCH(QString, rowLanguage);
        QFETCH(QString, embeddingInput);
        QFETCH(QString, promptLanguages);
        m_server.enqueueEmbedding(Json::array({1, 0}));
        m_server.enqueueChatJson(Json{{"domain", "Beverages"}});
        QCOMPARE(resolve(label, learning, some("Vocabulary"), QStringLiteral("Tea")), some("Beverages"));

        QCOMPARE(json::text(m_server.requestsTo(QStringLiteral("/embeddings"))[0].json["input"]), std::optional(embeddingInput));
        const QList<FakeDomainStore::Call> rpcs = m_store->callsOf(QStringLiteral("rpc"));
        // The count is compared before the first entry is read, since a skipped search leaves the
        // list empty.
        QCOMPARE(rpcs.size(), searched ? 1 : 0);
        if (searched) QCOMPARE(json::text(rpcs[0].payload["match_language"]), std::optional(rowLanguage));
        // Looks for the two language lines only, so the rest of the prompt can change without
        // touching this test.
        QVERIFY(userMessageOf(m_server.requestsTo(QStringLiteral("/chat/completions"))[0]).contains(promptLanguages));
        // What is recorded must use the same language as the search, or later decks would not find
        // the row again.
        QCOMPARE(json::text(m_store->callsOf(QStringLiteral("insert"))[0].payload["language"]), std::optional(rowLanguage));
    }

    // A domain that repeats the topic groups nothing. The comparison ignores case and repeated
    // blanks, so "green  tea" equals "Green Tea"; the result is dropped before the store is even
    // read.
    void domainEqualToTopicIsNotUsed() {
        m_server.enqueueEmbedding(Json::array({1, 0}));
        m_server.enqueueChatJson(Json{{"domain", "green  tea"}});
        QCOMPARE(resolve(some("English"), some("Japanese"), some("Vocabulary"), QStringLiteral("Green Tea")), kNone);
        QVERIFY(m_store->callsOf(QStringLiteral("select")).isEmpty());
        QVERIFY(m_store->callsOf(QStringLiteral("insert")).isEmpty());
    }

    void updatesAnExistingRow_data() {
        QTest::addColumn<Json>("stored");
        QTest::addColumn<Json>("expected");
        // The old vector weighs as much as its count: (1 * 3 + 5) / 4 = 2 and (2 * 3 + 6) / 4 = 3.
        // Adding Tea makes seven samples, so the oldest, "a", goes.
        QTest::addRow("running mean, samples cut to six")
            << Json::parse(R"j({"usage_count": 3, "embedding": "(1, 2)", "sample_topics": ["a","b","c","d","e","f"]})j")
            << Json::parse(R"j({"usage_count": 4, "sample_topics": ["b","c","d","e","f","Tea"], "embedding": "[2,3]"})j");
        // The count "1" is read as 1, giving (3 + 5) / 2 = 4 and (4 + 6) / 2 = 5. Tea is already a
        // sample and is not repeated, the empty text is dropped and 7 becomes "7".
        QTest::addRow("count as text, embedding as list of texts")
            << Json::parse(R"j({"usage_count": "1", "embedding": ["3", 4], "sample_topics": ["Tea", "", 7]})j")
            << Json::parse(R"j({"usage_count": 2, "sample_topics": ["Tea", "7"], "embedding": "[4,5]"})j");
        // Three numbers cannot be averaged with two, so the new vector replaces the old. The count
        // 2.7 is cut to 2 and then raised to 3.
        QTest::addRow("other length replaced, count still rises")
            << Json::parse(R"j({"usage_count": 2.7, "embedding": "[1,2,3]", "sample_topics": "Tea"})j")
            << Json::parse(R"j({"usage_count": 3, "sample_topics": ["Tea"], "embedding": "[5,6]"})j");
        // A null count is 0, so the stored vector has no weight and the new one is taken as it is.
        QTest::addRow("no count: the new vector")
            << Json::parse(R"j({"usage_count": null, "embedding": "[1,2]", "sample_topics": ["Coffee"]})j")
            << Json::parse(R"j({"usage_count": 1, "sample_topics": ["Coffee", "Tea"], "embedding": "[5,6]"})j");
        // No number can be read from the stored text, which leaves nothing to average; the count
        // still goes from 5 to 6.
        QTest::addRow("unreadable stored embedding")
            << Json::parse(R"j({"usage_count": 5, "embedding": "[x, y]", "sample_topics": []})j")
            << Json::parse(R"j({"usage_count": 6, "sample_topics": ["Tea"], "embedding": "[5,6]"})j");
    }
    void updatesAnExistingRow() {
        QFETCH(Json, stored);
        QFETCH(Json, expected);
        Json row = Json{{"id", 42}, {"language", "French"}, {"skill", "Vocabulary"}, {"domain", "Drinks"}};
        row.update(stored);
        // The German row shares skill and domain with the French one, so a lookup that forgot the
        // language would find two rows instead of one.
        m_store->rows = {row, Json{{"id", 43}, {"language", "German"}, {"skill", "Vocabulary"}, {"domain", "Drinks"}}};
        m_store->matchReply = Json::parse(R"j([{"domain": "Drinks", "similarity": 0.9}])j");
        m_server.enqueueEmbedding(Json::array({5, 6}));

        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), some("Drinks"));
        const QList<FakeDomainStore::Call> updates = m_store->callsOf(QStringLiteral("update"));
        QCOMPARE(updates.size(), 1);
        QCOMPARE(updates[0].target, QStringLiteral("category_domains"));
        // The update addresses the row by the id the lookup returned, not by repeating the three
        // filters.
        QCOMPARE(updates[0].column, QStringLiteral("id"));
        COMPARE_JSON(updates[0].value, Json(42));
        Json values = updates[0].payload;
        QVERIFY(Timestamp::parse(json::text(values["updated_at"]).value_or(QString())).has_value());
        values.erase("updated_at");
        COMPARE_JSON(values, expected);
        // An existing row must be updated alone; an insert as well would leave duplicates that
        // make later lookups fail.
        QVERIFY(m_store->callsOf(QStringLiteral("insert")).isEmpty());
    }

    // Walks through the steps in order and lets each fail in turn. The stages share one store, so
    // its errors and call log have to be adjusted between them.
    void failuresAreLoggedAndSwallowed() {
        // The embedding fails: nothing else is asked.
        m_server.enqueue(QStringLiteral("/embeddings"), FakeProviderServer::openAiError(500, QStringLiteral("down")));
        // QTest fails the test if an announced message does not appear, so these lines check the
        // logging as well as hide it.
        QTest::ignoreMessage(QtWarningMsg, "Embedding failed: OpenAI embeddings error: down");
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), kNone);
        QVERIFY(m_store->calls.isEmpty());

        // The search fails: the model is asked instead.
        m_server.reset();
        m_server.enqueueEmbedding(Json::array({1, 0}));
        m_server.enqueueChatJson(Json{{"domain", "Beverages"}});
        // Stays set for the next stage too, which is why that one expects the same search warning
        // again.
        m_store->matchError = QStringLiteral("function match_category_domains does not exist");
        QTest::ignoreMessage(QtWarningMsg, "Domain match failed: function match_category_domains does not exist");
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), some("Beverages"));

        // The suggestion fails too: no domain, nothing recorded.
        m_server.reset();
        // The stage before recorded a domain; without clearing the log, its lookup would break the
        // check that nothing is recorded here.
        m_store->calls.clear();
        m_server.enqueueEmbedding(Json::array({1, 0}));
        // The error carries no message of its own, so the warning falls back to the status code.
        m_server.enqueue(QStringLiteral("/chat/completions"), FakeProviderServer::openAiError(429, std::nullopt));
        QTest::ignoreMessage(QtWarningMsg, "Domain match failed: function match_category_domains does not exist");
        QTest::ignoreMessage(QtWarningMsg, "Domain suggestion failed: OpenAI domain request failed (429).");
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), kNone);
        QVERIFY(m_store->callsOf(QStringLiteral("select")).isEmpty());

        // Recording fails: the domain is still given.
        m_server.reset();
        // The search has to work again here, so that the failed write is the only thing going
        // wrong.
        m_store->matchError.reset();
        m_store->matchReply = Json::parse(R"j([{"domain": "Beverages", "similarity": 0.99}])j");
        m_store->writeError = QStringLiteral("permission denied for table category_domains");
        m_server.enqueueEmbedding(Json::array({1, 0}));
        QTest::ignoreMessage(QtWarningMsg, "Domain upsert failed: permission denied for table category_domains");
        // Recording serves later decks; its failure must not cost this deck the domain already
        // found.
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), some("Beverages"));
    }

    void twoMatchingRowsFailTheRecordOnly() {
        const Json row = Json{{"language", "French"}, {"skill", "Vocabulary"}, {"domain", "Drinks"}, {"usage_count", 1}};
        // Two rows with the same language, skill and domain make the lookup ambiguous, since it
        // accepts at most one.
        m_store->rows = {row, row};
        m_store->matchReply = Json::parse(R"j([{"domain": "Drinks", "similarity": 0.9}])j");
        m_server.enqueueEmbedding(Json::array({1, 0}));
        // Only the prefix is compared, because the rest of the message comes from the store.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Domain upsert failed: ")));
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), some("Drinks"));
        QVERIFY(m_store->callsOf(QStringLiteral("update")).isEmpty());
        // With no single row to raise, neither write may happen; an insert would add a third
        // duplicate.
        QVERIFY(m_store->callsOf(QStringLiteral("insert")).isEmpty());
    }

    // Runs the full cycle twice on one store: the first deck gets its domain from the model, the
    // second finds it by search and raises the row the first one left.
    void laterDecksReuseTheRecordedDomain() {
        m_server.enqueueEmbedding(Json::array({1, 0}));
        m_server.enqueueChatJson(Json{{"domain", "Beverages"}});
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Tea")), some("Beverages"));
        m_server.enqueueEmbedding(Json::array({0, 1}));
        // The fake store does not compute similarities; this prepared reply stands for the search
        // finding the first deck's row.
        m_store->matchReply = Json::parse(R"j([{"domain": "Beverages", "similarity": 0.85}])j");
        QCOMPARE(resolve(some("French"), some("French"), some("Vocabulary"), QStringLiteral("Coffee")), some("Beverages"));
        QCOMPARE(m_store->rows.size(), 1);
        COMPARE_JSON(m_store->rows[0]["usage_count"], Json(2));
        COMPARE_JSON(m_store->rows[0]["sample_topics"], Json::parse(R"j(["Tea", "Coffee"])j"));
        // The mean of both decks: (1 * 1 + 0) / 2 = 0.5 and (0 * 1 + 1) / 2 = 0.5.
        COMPARE_JSON(m_store->rows[0]["embedding"], Json("[0.5,0.5]"));
        // One chat request for two decks shows that the second did not ask the model.
        QCOMPARE(m_server.requestsTo(QStringLiteral("/chat/completions")).size(), 1);
    }


    // The backend adapter sends what the resolver asks for, on the fixed table and procedure.
    void backendAdapterSpeaksPostgrest() {
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        // A refresh of its own could slip in between the calls, and lastRequest() would then
        // return the wrong request.
        options.autoRefreshToken = false;
        SupabaseClient client(QUrl(m_server.baseUrl()), QStringLiteral("anon-test"), options);
        // The store is built on `client`, which is declared first and so outlives it.
        SupabaseCategoryDomainStore store(client);

        const Json rows = Json::parse(R"j([{"domain": "Drinks", "similarity": 0.9}])j");
        m_server.enqueue(QStringLiteral("/rest/v1/rpc/match_category_domains"),
                         FakeProviderServer::raw(200, json::dump(rows), "application/json"));
        const Json arguments = Json::parse(R"j({"query_embedding": "[1,0]", "match_count": 5, "match_threshold": 0.0,
            "match_language": "French", "match_skill": "Vocabulary"})j");
        const Json matched = testsupport::waitTask(store.callProcedure(CategoryDomainStore::kMatchProcedure, arguments));
        COMPARE_JSON(matched, rows);
        QCOMPARE(m_server.lastRequest().method, QByteArray("POST"));
        // The arguments must arrive as the request body unchanged, with the embedding still as
        // text.
        COMPARE_JSON(m_server.lastRequest().json, arguments);

        m_server.enqueue(QStringLiteral("/rest/v1/category_domains"),
                         FakeProviderServer::raw(200, "[]", "application/json"));
        const std::optional<Json> none = testsupport::waitTask(store.selectAtMostOne(
            CategoryDomainStore::kTable, CategoryDomainStore::kRecordColumns,
            {{QStringLiteral("language"), QStringLiteral("French & co")}, {QStringLiteral("skill"), QStringLiteral("Vocabulary")}}));
        // An empty list is the normal answer for a new domain and must read as no row, not as an
        // error.
        QVERIFY(!none.has_value());
        const RecordedRequest& select = m_server.lastRequest();
        QCOMPARE(select.method, QByteArray("GET"));
        QVERIFY2(select.target.contains(QStringLiteral("select=id%2Cusage_count%2Csample_topics%2Cembedding")), qPrintable(select.target));
        // The ampersand in "French & co" has to be escaped as %26; left plain, it would end the
        // value and begin another query parameter.
        QVERIFY2(select.target.contains(QStringLiteral("language=eq.French%20%26%20co")), qPrintable(select.target));
        QVERIFY2(select.target.contains(QStringLiteral("skill=eq.Vocabulary")), qPrintable(select.target));

        // A successful insert has an empty body, which must not be treated as broken JSON; the
        // same goes for the 204 reply to the update below.
        m_server.enqueue(QStringLiteral("/rest/v1/category_domains"), FakeProviderServer::raw(201, "", "application/json"));
        testsupport::waitTask(store.insertRow(CategoryDomainStore::kTable, Json{{"domain", "Drinks"}}));
        QCOMPARE(m_server.lastRequest().method, QByteArray("POST"));
        COMPARE_JSON(m_server.lastRequest().json, (Json{{"domain", "Drinks"}}));

        m_server.enqueue(QStringLiteral("/rest/v1/category_domains"), FakeProviderServer::raw(204, "", "application/json"));
        testsupport::waitTask(store.updateRows(CategoryDomainStore::kTable, Json{{"usage_count", 2}}, QStringLiteral("id"), Json(42)));
        QCOMPARE(m_server.lastRequest().method, QByteArray("PATCH"));
        // PostgREST applies a PATCH to the rows its filter selects, so without the id in the query
        // the change would reach the whole table.
        QVERIFY2(m_server.lastRequest().target.contains(QStringLiteral("id=eq.42")), qPrintable(m_server.lastRequest().target));
        COMPARE_JSON(m_server.lastRequest().json, (Json{{"usage_count", 2}}));
    }

    void embeddingTextRoundTrips_data() {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<QString>("text");
        // Each number gets the shortest text that reads back as the same double: 1.0 is just 1,
        // while 0.30000000000000004 needs its 17 digits because fewer would turn it into 0.3.
        QTest::addRow("shortest forms") << QList<double>{0.1, 1.0, -2.5e-7, 0.30000000000000004}
                                        << QStringLiteral("[0.1,1,-2.5e-07,0.30000000000000004]");
        QTest::addRow("empty") << QList<double>{} << QStringLiteral("[]");
    }
    void embeddingTextRoundTrips() {
        QFETCH(QList<double>, values);
        QFETCH(QString, text);
        QCOMPARE(CategoryDomainService::embeddingText(values), text);
        // The text is read back and compared too, since a stored vector is averaged again on later
        // updates and should not lose digits on the way.
        QCOMPARE(CategoryDomainService::readEmbedding(Json(text)), values);
    }

    void storedEmbeddingsReadLeniently_data() {
        QTest::addColumn<Json>("stored");
        QTest::addColumn<QList<double>>("expected");
        QTest::addRow("parentheses and blanks") << Json(" (0.5, 1.5 ,-2) ") << QList<double>{0.5, 1.5, -2};
        // Unreadable pieces vanish instead of becoming 0, so the result is shorter than the stored
        // list; the update then sees a different length and replaces the vector.
        QTest::addRow("bad pieces dropped") << Json("[1,x,,2]") << QList<double>{1, 2};
        QTest::addRow("list of numbers and texts") << Json::parse(R"j([1, "2.5", "y", null])j") << QList<double>{1, 2.5};
        QTest::addRow("bare values") << Json("3,4") << QList<double>{3, 4};
        QTest::addRow("empty text") << Json("") << QList<double>{};
        // A bare number is not taken as a vector of one element; like null and empty text, it
        // gives an empty list.
        QTest::addRow("number") << Json(5) << QList<double>{};
        QTest::addRow("null") << Json(nullptr) << QList<double>{};
    }
    void storedEmbeddingsReadLeniently() {
        QFETCH(Json, stored);
        QFETCH(QList<double>, expected);
        QCOMPARE(CategoryDomainService::readEmbedding(stored), expected);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestCategoryDomains)
#include "test_category_domains.moc"
