/*
 * Runs the three OpenAI-backed advisors (goal topics, topic coverage, domain label) against a fake
 * provider server and pins both directions of the exchange. A test queues a reply, starts an
 * advisor call and waits for it, then checks the recorded request, the parsed result or the
 * failure text. The reply has to be queued first, because the wait does not return until the call
 * has finished. Reader tests skip the server and feed JSON straight to the static parsing
 * functions. The fake server lives for the whole run, while its per-test state and the advisors
 * are renewed around each test.
 */
#include "fake_openai.h"
#include "services/goal_topic_advisor.h"
#include "services/openai_advisors.h"
#include "services/topic_coverage_advisor.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QTest>
#include "test_main.h"


namespace {

using testsupport::failureOf;

using testsupport::chatRequestBody;

// The smallest reply the topics reader accepts without an error. Tests that use it look at the
// request that was sent, so the result is thrown away.
const Json kEmptyTopicsReply = Json{{"summary", "s"}, {"topics", Json::array()}};

}  // namespace

class TestAdvisors final : public QObject {
    Q_OBJECT

private:
    FakeOpenAi m_openAi{QStringLiteral("sk-test-advisors")};
    // Built in init() from the fake's service and dropped in cleanup() before the fake's end(), so
    // no advisor outlives the per-test state it was built on.
    std::unique_ptr<OpenAiAdvisors> m_advisors;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_openAi.start()); }

    void init() {
        m_openAi.begin();
        m_advisors = std::make_unique<OpenAiAdvisors>(m_openAi.service());
    }

    void cleanup() {
        m_advisors.reset();
        m_openAi.end();
    }

    // --- Goal topics ----------------------------------------------------------------------------

    void goalTopicsSendsTheExactPromptWithCleanedTopics() {
        m_openAi.server.enqueueChatJson(kEmptyTopicsReply);
        // Six entries go in and three come out: the empty and the blank one are dropped, " cherry
        // " is trimmed and the second "apple" is merged. The rest is sorted ignoring case, giving
        // apple, Banana, cherry; a case-sensitive sort would put Banana first.
        testsupport::waitTask(m_advisors->suggestGoalTopics(
            {QStringLiteral(" cherry "), QStringLiteral("apple"), QStringLiteral(""), QStringLiteral("Banana"),
             QStringLiteral("apple"), QStringLiteral("   ")},
            QStringLiteral("  Japanese for travel "), StudyGoalType::Language));

        // Compared as one text, so a changed line break or a missing final newline fails as surely
        // as a changed word. The 3 in the heading counts the cleaned list, not the six entries
        // passed in.
        const QString expected = QStringLiteral(
            "Goal: Japanese for travel\n"
            "Goal type: Language learning\n"
            "\n"
            "Return JSON with this shape:\n"
            "{\n"
            "  \"summary\": \"one short paragraph\",\n"
            "  \"topics\": [\n"
            "    {\n"
            "      \"topic\": \"Topic name\",\n"
            "      \"reason\": \"Why this helps the goal\",\n"
            "      \"neighbors\": [\"Closest existing topics\"]\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "\n"
            "Provide exactly 5 topics.\n"
            "Topics must be in English and use title case.\n"
            "Avoid duplicates or near-duplicates.\n"
            "Do not include categories or language names in the topic.\n"
            "Focus on vocabulary/grammar subtopics that expand language learning coverage.\n"
            "Assume decks are bilingual flashcards.\n"
            "\n"
            "Existing topics (3):\n"
            "- apple\n"
            "- Banana\n"
            "- cherry\n");
        // One suggestion costs one request. A second call, for instance a retry after the
        // successful reply, would show up here.
        QCOMPARE(m_openAi.server.requestCount(), 1);
        const RecordedRequest& sent = m_openAi.server.lastRequest();
        QCOMPARE(sent.path, QStringLiteral("/chat/completions"));
        // The number and the system text belong to this advisor: 0.4 here, 0.35 for coverage and
        // 0.2 for the domain label. Changing one advisor's settings should leave the other two
        // tests passing.
        COMPARE_JSON(sent.json, chatRequestBody(0.4, QStringLiteral("You are a study goal expansion assistant. Respond with "
                                                             "valid JSON only."),
                                         expected));
    }

    void subjectGoalWithoutTopicsEndsWithNone() {
        m_openAi.server.enqueueChatJson(kEmptyTopicsReply);
        testsupport::waitTask(m_advisors->suggestGoalTopics({}, QStringLiteral("Biology"), StudyGoalType::Subject));
        // The first message carries the system text and the second the user prompt, hence index 1.
        // value() insists that the content is there and is readable as text.
        const QString user = json::text(m_openAi.server.lastRequest().json["messages"][1]["content"]).value();
        // The three checks cover the parts that differ from the language prompt: the goal type
        // label, the focus lines and the ending for an empty topic list. The shared JSON shape is
        // left to the exact-prompt test above.
        QVERIFY(user.startsWith(QStringLiteral("Goal: Biology\nGoal type: Subject study\n\n")));
        QVERIFY(user.contains(QStringLiteral("Do not include categories or language names in the topic.\n"
                                             "Focus on subtopics suitable for term-definition study decks.\n"
                                             "Avoid trivia; prefer structured study topics.\n\n")));
        QVERIFY(user.endsWith(QStringLiteral("\n\nExisting topics: none.\n")));
    }

    void goalTopicsChecksKeyThenGoal_data() {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QString>("goal");
        QTest::addColumn<QString>("expected");
        QTest::addRow("blank goal") << true << QStringLiteral("   ") << QStringLiteral("Goal is required.");
        // Both inputs are wrong in this row, so it fixes the order of the checks: the missing key
        // is reported before the blank goal.
        QTest::addRow("no key, blank goal") << false << QStringLiteral(" ") << QStringLiteral("Missing OpenAI API key.");
        QTest::addRow("no key, good goal") << false << QStringLiteral("Spanish") << QStringLiteral("Missing OpenAI API key.");
    }
    void goalTopicsChecksKeyThenGoal() {
        QFETCH(bool, withKey);
        QFETCH(QString, goal);
        QFETCH(QString, expected);
        m_openAi.configure(withKey);
        // The goal "   " counts as missing because it is blank once trimmed. failureOf hands back
        // the failure's text, which is compared whole.
        QCOMPARE(failureOf(m_advisors->suggestGoalTopics({QStringLiteral("a")}, goal, StudyGoalType::Language)), expected);
        // Both refusals happen before anything is sent, so bad input or a missing key costs no
        // request.
        QCOMPARE(m_openAi.server.requestCount(), 0);
    }

    // --- Topic coverage -------------------------------------------------------------------------

    void coverageSendsTheExactPrompt() {
        m_openAi.server.enqueueChatJson(kEmptyTopicsReply);
        // The dismissed list comes before the existing one, and both are string lists, so swapping
        // them would still compile. Existing topics are trimmed, merged and sorted (three entries
        // become animals, Food). Dismissed topics are trimmed and lose blanks but keep their order
        // and repeats, which is why Weather is expected twice.
        testsupport::waitTask(m_advisors->suggestTopicCoverage(
            7, {QStringLiteral(" Weather "), QStringLiteral(""), QStringLiteral("Weather"), QStringLiteral("Sports")},
            {QStringLiteral("Food"), QStringLiteral(" animals"), QStringLiteral("Food")},
            QStringLiteral("  Prefer everyday situations.  ")));
        // The 7 passed as the first argument returns in "exactly 7 topics". The guidance is
        // trimmed and closes the prompt under its own heading.
        const QString expected = QStringLiteral(
            "You are recommending new language-learning deck topics.\n"
            "Return JSON with this shape:\n"
            "{\n"
            "  \"summary\": \"one short paragraph\",\n"
            "  \"topics\": [\n"
            "    {\n"
            "      \"topic\": \"Topic name\",\n"
            "      \"reason\": \"Why this expands coverage\",\n"
            "      \"neighbors\": [\"Closest existing topics\"]\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "\n"
            "Provide exactly 7 topics that expand diversity and avoid near-duplicates.\n"
            "Topics must be in English and use title case.\n"
            "Do not include categories or language names in the topic.\n"
            "Avoid items already covered or dismissed.\n"
            "\n"
            "Existing topics (2):\n"
            "- animals\n"
            "- Food\n"
            "\n"
            "Dismissed topics (do not suggest):\n"
            "- Weather\n"
            "- Weather\n"
            "- Sports\n"
            "\n"
            "Additional guidance:\n"
            "Prefer everyday situations.\n");
        COMPARE_JSON(m_openAi.server.lastRequest().json,
                     chatRequestBody(0.35, QStringLiteral("You are a curriculum coverage advisor. Respond with valid JSON only."),
                              expected));
    }

    void coverageListsAtMost240Topics_data() {
        QTest::addColumn<int>("topicCount");
        QTest::addColumn<int>("listed");
        QTest::addColumn<bool>("note");
        // The two rows sit on either side of the limit: 240 topics fit without a note, and one
        // more triggers both the cut and the note.
        QTest::addRow("240 all listed") << 240 << 240 << false;
        QTest::addRow("241 truncated") << 241 << 240 << true;
    }
    void coverageListsAtMost240Topics() {
        QFETCH(int, topicCount);
        QFETCH(int, listed);
        QFETCH(bool, note);
        QStringList topics;
        // Names are built from the highest number down, so the list has to be sorted before it is
        // cut: with 241 topics, "Topic 241" is passed first and is still the one left out. Padding
        // to three digits makes text order equal number order; without it "Topic 10" would sort
        // before "Topic 2".
        for (int i = topicCount; i >= 1; --i) topics << QStringLiteral("Topic %1").arg(i, 3, 10, QLatin1Char('0'));
        m_openAi.server.enqueueChatJson(kEmptyTopicsReply);
        testsupport::waitTask(m_advisors->suggestTopicCoverage(5, {}, topics, std::nullopt));
        const QString user = json::text(m_openAi.server.lastRequest().json["messages"][1]["content"]).value();
        // The heading shows how many topics are listed, not how many were given, so it reads 240
        // even when 241 came in.
        QVERIFY(user.contains(QStringLiteral("Existing topics (%1):\n- Topic 001\n").arg(listed)));
        // The leading line break ties the count to list rows, so the word "Topic" elsewhere in the
        // prompt is not counted.
        QCOMPARE(user.count(QStringLiteral("\n- Topic ")), listed);
        QCOMPARE(user.contains(QStringLiteral("- Topic 240\n")), true);
        QCOMPARE(user.contains(QStringLiteral("Topic 241")), false);
        QCOMPARE(user.endsWith(QStringLiteral("- Topic 240\n\nNote: List truncated for brevity; avoid duplicates anyway.\n")),
                 note);
        // The counterpart of the check above: without a cut the prompt stops right after the last
        // topic, and with one the note has to follow it.
        QCOMPARE(user.endsWith(QStringLiteral("- Topic 240\n")), !note);
    }

    void coverageNeedsKeyAndTopics_data() {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        // A blank and a null string both vanish in cleaning, so a list with two entries is still
        // treated as having no topics.
        QTest::addRow("blank topics") << true << QStringList{QStringLiteral(" "), QString()}
                                      << QStringLiteral("No master topics to analyze.");
        // The list is empty as well, so this row also shows that the key is checked before the
        // topics.
        QTest::addRow("no key") << false << QStringList{} << QStringLiteral("Missing OpenAI API key.");
    }
    void coverageNeedsKeyAndTopics() {
        QFETCH(bool, withKey);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        m_openAi.configure(withKey);
        QCOMPARE(failureOf(m_advisors->suggestTopicCoverage(3, {}, existing, std::nullopt)), expected);
        QCOMPARE(m_openAi.server.requestCount(), 0);
    }

    // --- Reply reading --------------------------------------------------------------------------

    void readsRepliesLeniently() {
        // Six entries, of which two survive. The loose text and the number are not objects, the
        // third entry has no topic and the fourth has a blank one; they are skipped without
        // failing the whole reply.
        const Json reply = Json::parse(R"({
            "summary": "  Widen the goal.  ",
            "topics": [
                "Loose text", 3,
                {"reason": "no topic"},
                {"topic": "   ", "reason": "blank topic"},
                {"topic": " Kitchen Tools ", "reason": " handy ", "neighbors": [null, "  ", 3, " Food "]},
                {"topic": "Weather", "neighbors": "Food"}
            ]})");
        m_openAi.server.enqueueChatJson(reply);
        const TopicAdvisorResult result = testsupport::waitTask(
            m_advisors->suggestGoalTopics({}, QStringLiteral("Japanese"), StudyGoalType::Language));
        QCOMPARE(result.summary, std::optional<QString>(QStringLiteral("Widen the goal.")));
        QCOMPARE(result.topics.size(), 2);
        QCOMPARE(result.topics[0].topic, QStringLiteral("Kitchen Tools"));
        QCOMPARE(result.topics[0].reason, QStringLiteral("handy"));
        // Of four neighbors, null and the blank text are dropped, the number 3 is kept as the text
        // "3" and " Food " is trimmed.
        QCOMPARE(result.topics[0].neighbors, (QStringList{QStringLiteral("3"), QStringLiteral("Food")}));
        QCOMPARE(result.topics[1].topic, QStringLiteral("Weather"));
        // A missing reason reads as empty text and does not cost the topic its place.
        QCOMPARE(result.topics[1].reason, QString());
        // A bare string where a list is expected is ignored, not wrapped into a list of one.
        QVERIFY(result.topics[1].neighbors.isEmpty());
    }

    void readerEdgeCases_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<int>("topicCount");
        QTest::addColumn<bool>("hasSummary");
        QTest::addRow("no summary, topics of wrong kinds")
            << Json::parse(R"({"topics": ["a", 1, {"reason": "x"}]})") << 0 << false;
        // An object in place of the topics list gives no topics, yet the summary is still read:
        // one bad field does not spoil the other.
        QTest::addRow("topics not a list") << Json::parse(R"({"summary": "x", "topics": {"topic": "A"}})") << 0 << true;
        // A blank summary counts as none, so callers need not tell empty text from a missing one.
        QTest::addRow("blank summary") << Json::parse(R"({"summary": "  ", "topics": [{"topic": "A"}]})") << 1 << false;
        // A number is accepted as summary text, and a reply without any topics key is read as
        // having no topics.
        QTest::addRow("numeric summary") << Json::parse(R"({"summary": 5})") << 0 << true;
    }
    void readerEdgeCases() {
        QFETCH(Json, reply);
        QFETCH(int, topicCount);
        QFETCH(bool, hasSummary);
        // Reads the JSON directly, without server or key, so a failure here points at the reader
        // and not at the request.
        const TopicAdvisorResult result = TopicAdvisorResult::fromJson(reply);
        QCOMPARE(result.topics.size(), topicCount);
        QCOMPARE(result.summary.has_value(), hasSummary);
    }

    // --- Provider failures ----------------------------------------------------------------------

    void providerFailuresAreWordedWithTheLabel_data() {
        QTest::addColumn<int>("kind");  // 0 goal topics, 1 coverage, 2 domain
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("expected");
        // With a provider message the wording is "error:" plus that message; without one, as in
        // the next two rows, it falls back to "request failed" and the HTTP status. Goal topics
        // and coverage share the label "topics", while the domain call has its own.
        QTest::addRow("topics, message") << 0 << FakeProviderServer::openAiError(400, QStringLiteral("Bad things"))
                                         << QStringLiteral("OpenAI topics error: Bad things");
        QTest::addRow("coverage, 429 without message") << 1 << FakeProviderServer::openAiError(429, std::nullopt)
                                                       << QStringLiteral("OpenAI topics request failed (429).");
        // The body is HTML, so no message can be read from it and the status is all that is
        // reported.
        QTest::addRow("domain, html 502") << 2 << FakeProviderServer::raw(502, "<html>bad gateway</html>", "text/html")
                                          << QStringLiteral("OpenAI domain request failed (502).");
        // From here on the fake answers with a chat completion that has nothing usable in it, and
        // the expected wording carries neither label nor status.
        QTest::addRow("no choices") << 0 << FakeProviderServer::chatCompletionWithChoices(Json::array())
                                    << QStringLiteral("OpenAI returned no choices.");
        QTest::addRow("empty content") << 1 << FakeProviderServer::chatCompletion(QString())
                                       << QStringLiteral("OpenAI returned an empty response.");
    }
    void providerFailuresAreWordedWithTheLabel() {
        QFETCH(int, kind);
        QFETCH(FakeReply, reply);
        QFETCH(QString, expected);
        // Queued by path, not through enqueueChatJson, because these replies include errors and
        // malformed bodies. The three advisors post to this same path, so one line serves every
        // kind.
        m_openAi.server.enqueue(QStringLiteral("/chat/completions"), reply);
        QString failure;
        if (kind == 0) {
            failure = failureOf(m_advisors->suggestGoalTopics({}, QStringLiteral("Goal"), StudyGoalType::Language));
        } else if (kind == 1) {
            failure = failureOf(m_advisors->suggestTopicCoverage(5, {}, {QStringLiteral("Food")}, std::nullopt));
        } else {
            failure = failureOf(m_advisors->suggestDomain(QStringLiteral("English"), QStringLiteral("French"),
                                                          QStringLiteral("Vocabulary"), QStringLiteral("Tea")));
        }
        QCOMPARE(failure, expected);
    }

    // --- Domain label ---------------------------------------------------------------------------

    void domainSendsTheExactPrompt() {
        m_openAi.server.enqueueChatJson(Json{{"domain", "  kitchen tools "}});
        // The first argument is the language of the label and the second the language being
        // learned, as the last lines of the prompt show. Swapping them would still compile.
        const std::optional<QString> domain = testsupport::waitTask(m_advisors->suggestDomain(
            QStringLiteral("English"), QStringLiteral("Japanese"), QStringLiteral("Vocabulary"), QStringLiteral("Whisk")));
        // The reply "  kitchen tools " is trimmed and put in title case before the caller sees it.
        QCOMPARE(domain, std::optional<QString>(QStringLiteral("Kitchen Tools")));
        // Unlike the two topic prompts, this one ends without a line break after the topic.
        const QString expected = QStringLiteral(
            "Suggest a short, reusable domain label for this deck.\n"
            "Return JSON only: {\"domain\":\"...\"}\n"
            "Rules:\n"
            "- Domain should be 2-4 words.\n"
            "- Domain should be broader than the topic.\n"
            "- Do not repeat the topic in the domain.\n"
            "- Use title case.\n"
            "- Domain must be written only in the domain label language.\n"
            "- Do not use learning-language words unless it matches the domain label language.\n"
            "- Prefer broad, reusable categories over niche subtopics.\n"
            "- If the topic is a single item, choose its broader family.\n"
            "\n"
            "Learning language: Japanese\n"
            "Domain label language: English\n"
            "Skill: Vocabulary\n"
            "Topic: Whisk");
        COMPARE_JSON(m_openAi.server.lastRequest().json,
                     chatRequestBody(0.2, QStringLiteral("You are a taxonomy assistant. Respond with valid JSON only."), expected));
    }

    void domainReplyReading_data() {
        QTest::addColumn<Json>("reply");
        QTest::addColumn<std::optional<QString>>("expected");
        // Three clean-ups in one value: outer blanks go, the double space collapses and "and"
        // turns into "&", so " food  and drink " becomes "Food & Drink".
        QTest::addRow("normalised") << Json{{"domain", " food  and drink "}} << std::optional<QString>(QStringLiteral("Food & Drink"));
        // The test body passes "Green Tea" as the topic. The label matches it apart from case, and
        // a label that merely repeats the topic is dropped.
        QTest::addRow("equals topic") << Json{{"domain", "green tea"}} << std::optional<QString>();
        QTest::addRow("blank") << Json{{"domain", "  "}} << std::optional<QString>();
        QTest::addRow("missing") << Json{{"label", "Drinks"}} << std::optional<QString>();
        // Nothing is left once the separator is taken away, so the result is no label, not an
        // empty one.
        QTest::addRow("only separators") << Json{{"domain", " > "}} << std::optional<QString>();
    }
    void domainReplyReading() {
        QFETCH(Json, reply);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(OpenAiAdvisors::readDomain(reply, QStringLiteral("Green Tea")), expected);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the meta-object code would be missing at link time.
TIVORN_TEST_GUILESS_MAIN(TestAdvisors)
#include "test_advisors.moc"
