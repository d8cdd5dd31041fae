// The admin console's advisors against the fake provider: request bodies key for key, replies
// read, and every malformed reply worded as the console shows it.

#include "fake_openai.h"
#include "services/openai_admin_advisors.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QTest>
#include "test_main.h"

using testsupport::failureOf;

namespace {

using testsupport::chatRequestBody;

struct NormalizationCase {
    Json reply;
    QString failure;  // empty: succeeds
    QString summary;
    QStringList canonical;
    QList<MasterDomainMapping> mappings;
};

}  // namespace

Q_DECLARE_METATYPE(NormalizationCase)

class TestAdminAdvisors final : public QObject {
    Q_OBJECT

    FakeOpenAi m_openAi{QStringLiteral("sk-test-admin")};
    std::unique_ptr<OpenAiAdminAdvisors> m_advisors;

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_openAi.start()); }

    void init() {
        m_openAi.begin();
        m_advisors = std::make_unique<OpenAiAdminAdvisors>(m_openAi.service());
    }

    void cleanup() {
        m_advisors.reset();
        m_openAi.end();
    }

    void plannerSendsTheExactRequestAndReadsTheCommand() {
        m_openAi.server.enqueueChatJson(Json::parse(R"({"summary": "", "requires_approval": true,
            "command": {"action": "delete_category", "category": "Languages > Latin"}})"));
        const AdminAiCommand command = testsupport::waitTask(
            m_advisors->planAdminCommand(QStringLiteral("  Allowed: delete\n"), QStringLiteral("  drop latin  ")));
        QCOMPARE(command.summary, QStringLiteral("Delete decks in Languages > Latin"));
        QVERIFY(command.requiresApproval);

        const QString user = OpenAiAdminAdvisors::buildPlannerPrompt(QStringLiteral("  Allowed: delete\n"),
                                                                     QStringLiteral("drop latin"));
        COMPARE_JSON(m_openAi.server.lastRequest().json,
                     chatRequestBody(0.2, QStringLiteral("You are an admin operations planner. Respond with valid JSON only."), user));
        QVERIFY(user.startsWith(QStringLiteral("You control admin tasks for Tivorn.\nInstruction:\ndrop latin\n\n"
                                               "System context:\n  Allowed: delete\n\n\n"
                                               "Return JSON only with one of these exact shapes:\n{\n"
                                               "  \"summary\": \"Short human-readable summary\",\n"
                                               "  \"requires_approval\": true,\n  \"command\": {\n"
                                               "    \"action\": \"delete_category\",\n")));
        QVERIFY(user.contains(QStringLiteral("    \"target_total\": 20\n  }\n}\n{\n")));
        QVERIFY(user.contains(QStringLiteral("    \"criteria\": \"Optional evaluation criteria from the instruction\"\n"
                                             "  }\n}\nOnly output commands that match the allowed actions.\n")));
        QVERIFY(user.endsWith(QStringLiteral("Set max_cards when the instruction asks for a sample or limit.\n"
                                             "Never output free-form text.\n")));
        QCOMPARE(user.count(QStringLiteral("\"requires_approval\": true,")), 4);
    }

    void plannerFailures() {
        QCOMPARE(failureOf(m_advisors->planAdminCommand(QString(), QStringLiteral("   "))),
                 QStringLiteral("Admin instruction is required."));
        m_openAi.configure(false);
        QCOMPARE(failureOf(m_advisors->planAdminCommand(QString(), QStringLiteral("   "))),
                 QStringLiteral("Missing OpenAI API key."));
        QCOMPARE(m_openAi.server.requestCount(), 0);

        m_openAi.configure(true);
        m_openAi.server.enqueueChatJson(Json::parse(R"({"summary": "x"})"));
        QCOMPARE(failureOf(m_advisors->planAdminCommand(QString(), QStringLiteral("do it"))),
                 QStringLiteral("Missing command payload."));
        FakeReply overloaded;
        overloaded.status = 500;
        overloaded.body = QByteArray::fromStdString(Json{{"error", {{"message", "overloaded"}}}}.dump());
        m_openAi.server.enqueue(QStringLiteral("/chat/completions"), overloaded);
        QCOMPARE(failureOf(m_advisors->planAdminCommand(QString(), QStringLiteral("do it"))),
                 QStringLiteral("OpenAI admin error: overloaded"));
    }

    void normalizationPrompt() {
        m_openAi.server.enqueueChatJson(Json::parse(R"({"canonical_domains": ["Food & Drink"]})"));
        testsupport::waitTask(m_advisors->normalizeMasterDomains(
            {{QStringLiteral("Food and Cooking"), 12, {QStringLiteral("Fruit"), QStringLiteral("Bread")}},
             {QStringLiteral("Travel %2"), 3, {}}}));
        const QString expectedTail = QStringLiteral(
            "- Only include mappings that change an existing label.\n\nExisting master domains:\n"
            "- Food and Cooking (12) (e.g., Fruit, Bread)\n- Travel %2 (3)\n");
        const QString user = json::text(m_openAi.server.lastRequest().json["messages"][1]["content"]).value();
        QVERIFY2(user.endsWith(expectedTail), qPrintable(user));
        QVERIFY(user.startsWith(QStringLiteral("Normalize master domain labels for flashcard decks.\n")));
        COMPARE_JSON(m_openAi.server.lastRequest().json,
                     chatRequestBody(0.2, QStringLiteral("You are a taxonomy assistant. Respond with valid JSON only."), user));

        QCOMPARE(failureOf(m_advisors->normalizeMasterDomains({})), QStringLiteral("No master domains to normalize."));
        QCOMPARE(m_openAi.server.requestCount(), 1);
    }

    void normalizationReplies_data() {
        QTest::addColumn<NormalizationCase>("c");
        QTest::addRow("domains only, summary made for zero mappings")
            << NormalizationCase{Json::parse(R"({"canonical_domains": [" Food & Drink ", "", null, 3, "Food & Drink"]})"),
                                 {}, "Normalized 0 domains.", {"Food & Drink", "3", "Food & Drink"}, {}};
        QTest::addRow("mappings: blank to skipped, missing reason absent, same-label kept")
            << NormalizationCase{Json::parse(R"({"summary": " Tidy ", "mappings": [
                                     {"from": "A", "to": " ", "reason": "x"}, {"from": " Food ", "to": "Food & Drink"},
                                     {"from": "B", "to": "B", "reason": "  "}, "junk"]})"),
                                 {}, "Tidy", {},
                                 {{"Food", "Food & Drink", std::nullopt}, {"B", "B", QString()}}};
        QTest::addRow("nothing usable fails even with a summary")
            << NormalizationCase{Json::parse(R"({"summary": "All good", "canonical_domains": "Food",
                                                 "mappings": [{"from": "", "to": "x"}]})"),
                                 "OpenAI did not return a normalization plan.", {}, {}, {}};
    }

    void normalizationReplies() {
        QFETCH(NormalizationCase, c);
        try {
            const MasterDomainNormalization result = OpenAiAdminAdvisors::readNormalization(c.reply);
            QVERIFY2(c.failure.isEmpty(), "expected a failure");
            QCOMPARE(result.summary, c.summary);
            QCOMPARE(result.canonicalDomains, c.canonical);
            QCOMPARE(result.mappings, c.mappings);
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), c.failure);
        }
    }
    // --- Category hierarchy -------------------------------------------------------------------

    void suggestionPromptWithoutPresetsAndWithGuidance() {
        m_openAi.server.enqueueChatJson(Json::object());
        const CategorySuggestionResult none = testsupport::waitTask(m_advisors->suggestCategoryHierarchy(
            0, QStringLiteral("  Languages > French\n"), QStringLiteral("  more science "), {}));
        QVERIFY(none.newCategories.isEmpty() && none.expansions.isEmpty());
        const QString user = json::text(m_openAi.server.lastRequest().json["messages"][1]["content"]).value();
        QVERIFY(user.contains(QStringLiteral("Provide exactly 1 new category paths. Use \" > \" between levels.\n")));
        QVERIFY2(user.endsWith(QStringLiteral("Keep reasons brief.\n\n\nHierarchy:\nLanguages > French\n\n"
                                              "Additional guidance:\nmore science\n")),
                 qPrintable(user));
        COMPARE_JSON(m_openAi.server.lastRequest().json,
                     chatRequestBody(0.4, QStringLiteral("You are a curriculum taxonomy assistant. Respond with valid JSON only."), user));

        m_openAi.server.enqueueChatJson(Json::object());
        testsupport::waitTask(m_advisors->suggestCategoryHierarchy(25, QStringLiteral("A"), std::nullopt, {}));
        QVERIFY(json::text(m_openAi.server.lastRequest().json["messages"][1]["content"])->contains(QStringLiteral("exactly 20 new")));

        QCOMPARE(failureOf(m_advisors->suggestCategoryHierarchy(5, QStringLiteral("  "), std::nullopt, {})),
                 QStringLiteral("Category hierarchy is required."));
        QCOMPARE(failureOf(m_advisors->assessCategoryHierarchy(QStringLiteral("\n"), std::nullopt, {})),
                 QStringLiteral("Category hierarchy is required."));
        QCOMPARE(m_openAi.server.requestCount(), 2);
    }

    void presetSummaries() {
        QCOMPARE(OpenAiAdminAdvisors::renderPresetSummaries({}), QString());
        DeckPreset blank = DeckPresets::builtIn().first();
        blank.id = QStringLiteral("  ");
        QCOMPARE(OpenAiAdminAdvisors::renderPresetSummaries({blank}), QStringLiteral("[]"));

        const Json builtIn = OpenAiAdminAdvisors::presetSummary(DeckPresets::builtIn().first());
        QVERIFY(builtIn["fields"] == Json::parse(R"(["topic", "top_language", "bottom_language"])"));
        QVERIFY(builtIn["uses_language_pair"] == Json(true));
        QCOMPARE(builtIn["styles"].size(), std::size_t(4));
        QVERIFY(!builtIn["styles"][0].contains("image_style_template"));
        QCOMPARE(builtIn["styles"][0].size(), std::size_t(3));
        QCOMPARE(builtIn["settings"].size(), std::size_t(6));
        std::vector<std::string> keys;
        for (const auto& item : builtIn.items()) keys.push_back(item.key());
        QVERIFY(keys == (std::vector<std::string>{"id", "title", "description", "fields", "uses_language_pair", "styles", "settings"}));

        QList<DeckPreset> many;
        for (int i = 0; i < 20; ++i) {
            DeckPreset p = DeckPresets::builtIn().first();
            p.id = i == 2 ? QStringLiteral(" ") : QStringLiteral("p%1").arg(i);
            many.append(p);
        }
        const Json rendered = Json::parse(OpenAiAdminAdvisors::renderPresetSummaries(many).toStdString());
        QCOMPARE(rendered.size(), std::size_t(16));
        QVERIFY(rendered[2]["id"] == Json("p3"));
        QVERIFY(rendered[15]["id"] == Json("p16"));

        const QString prompt = OpenAiAdminAdvisors::buildAssessmentPrompt(QStringLiteral("H"), std::nullopt, {many[0]});
        QVERIFY2(prompt.contains(QStringLiteral("(paths use \" > \").\n\nAvailable presets (summaries):\n[\n  {\n"
                                                "    \"id\": \"p0\",\n")) &&
                     prompt.endsWith(QStringLiteral("\n]\n\nHierarchy:\nH\n")),
                 qPrintable(prompt));
    }

    void suggestionReplies() {
        const CategorySuggestionResult read = OpenAiAdminAdvisors::readSuggestions(Json::parse(R"({
            "new_categories": [{"path": " Science > Chemistry ", "reason": 3}, {"path": " ", "reason": "dropped"}],
            "expansions": [{"path": "Languages", "subcategories": ["Korean", " ", 7]},
                           {"path": "", "subcategories": ["Lost"]}, {"path": "Math"}]})"));
        QCOMPARE(read.newCategories, (QList<CategoryPathSuggestion>{{"Science > Chemistry", "3"}}));
        QCOMPARE(read.expansions,
                 (QList<CategoryExpansionSuggestion>{{"Languages", {"Korean", "7"}, ""}, {"Math", {}, ""}}));

        const auto failure = [](const char* reply) {
            try {
                OpenAiAdminAdvisors::readSuggestions(Json::parse(reply));
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return QStringLiteral("<no failure>");
        };
        QCOMPARE(failure(R"({"expansions": "none"})"), QStringLiteral("Unexpected OpenAI reply: \"expansions\" is not a list."));
        QCOMPARE(failure(R"({"new_categories": ["A > B"]})"),
                 QStringLiteral("Unexpected OpenAI reply: a new category is not an object."));
        QCOMPARE(failure(R"({"expansions": [{"path": "A", "subcategories": "B"}]})"),
                 QStringLiteral("Unexpected OpenAI reply: \"subcategories\" is not a list."));
    }

    void assessment() {
        m_openAi.server.enqueueChatJson(Json{{"summary", "  Broad coverage; no science.  "}});
        const CategoryAssessmentResult result =
            testsupport::waitTask(m_advisors->assessCategoryHierarchy(QStringLiteral("A"), std::nullopt, {}));
        QCOMPARE(result.summary, QStringLiteral("Broad coverage; no science."));
        QVERIFY(m_openAi.server.lastRequest().json["temperature"] == Json(0.3));
        m_openAi.server.enqueueChatJson(Json{{"summary", " "}});
        QCOMPARE(failureOf(m_advisors->assessCategoryHierarchy(QStringLiteral("A"), std::nullopt, {})),
                 QStringLiteral("OpenAI did not return an assessment."));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAdminAdvisors)
#include "test_admin_advisors.moc"
