// The topic policy as the console evaluates it: the rule list's order after a merge, matching a
// rule against a topic, and the AI check's request and reply.

#include "platform/json.h"
#include "screens/admin/topic_policy_rules.h"

#include <QTest>
#include "test_main.h"

namespace {

TopicPolicyRule rule(QString id, QString pattern, qint64 priority, QString matchType = QStringLiteral("contains"),
                     QString scopeType = QStringLiteral("global"), QString scopeValue = {}, bool enabled = true) {
    TopicPolicyRule r;
    r.id = std::move(id);
    r.pattern = std::move(pattern);
    r.priority = priority;
    r.matchType = std::move(matchType);
    r.scopeType = std::move(scopeType);
    r.scopeValue = std::move(scopeValue);
    r.enabled = enabled;
    return r;
}

QStringList topicPolicyIds(const QList<TopicPolicyRule>& rules) {
    QStringList out;
    for (const auto& r : rules) out << r.id;
    return out;
}

struct MergeCase {
    QList<TopicPolicyRule> rules;
    TopicPolicyRule stored;
    QStringList expected;
};

struct TopicPolicyMatchCase {
    TopicPolicyRule rule;
    QString topic;
    QString language;
    QString category;
    bool matches;
};

}  // namespace

Q_DECLARE_METATYPE(MergeCase)
Q_DECLARE_METATYPE(TopicPolicyMatchCase)

class TestAdminTopicPolicy final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void mergeOrder_data() {
        QTest::addColumn<MergeCase>("c");
        QTest::addRow("%s", "equal priority: upper-case A before lower-case b")
            << MergeCase{{rule("b", "b", 100)}, rule("A", "A", 100), {"A", "b"}};
        QTest::addRow("%s", "a new rule lands by priority, highest first")
            << MergeCase{{rule("hi", "x", 300), rule("lo", "y", 10)}, rule("mid", "z", 50), {"hi", "mid", "lo"}};
        QTest::addRow("%s", "an edited priority moves the rule and keeps one entry")
            << MergeCase{{rule("a", "a", 300), rule("b", "b", 200), rule("c", "c", 100)}, rule("a", "a", 150),
                         {"b", "a", "c"}};
        QTest::addRow("%s", "negative and zero priorities sort as integers")
            << MergeCase{{rule("neg", "n", -5), rule("ten", "t", 10)}, rule("zero", "z", 0), {"ten", "zero", "neg"}};
    }
    void mergeOrder() {
        QFETCH(MergeCase, c);
        const auto merged = topic_policy::mergeRules(c.rules, c.stored);
        QCOMPARE(topicPolicyIds(merged), c.expected);
    }

    void matching_data() {
        QTest::addColumn<TopicPolicyMatchCase>("c");
        QTest::addRow("%s", "disabled rule never matches")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "global", {}, false), "foo", {}, {}, false};
        QTest::addRow("%s", "contains ignores case and doubled blanks")
            << TopicPolicyMatchCase{rule("1", " Foo   BAR ", 1), "foo  bar baz", {}, {}, true};
        QTest::addRow("%s", "contains with an empty pattern matches nothing")
            << TopicPolicyMatchCase{rule("1", "  ", 1), "anything", {}, {}, false};
        QTest::addRow("%s", "exact needs the whole topic")
            << TopicPolicyMatchCase{rule("1", "Foo Bar", 1, "exact"), "foo bar baz", {}, {}, false};
        QTest::addRow("%s", "exact on the normalised topic")
            << TopicPolicyMatchCase{rule("1", "Foo  Bar", 1, "EXACT"), " FOO bar ", {}, {}, true};
        QTest::addRow("%s", "regex ignores case")
            << TopicPolicyMatchCase{rule("1", "^war\\s+\\w+$", 1, "regex"), "War Crimes", {}, {}, true};
        QTest::addRow("%s", "regex with a look-behind")
            << TopicPolicyMatchCase{rule("1", "(?<=war )games", 1, "regex"), "War Games", {}, {}, true};
        QTest::addRow("%s", "regex with a look-behind that fails")
            << TopicPolicyMatchCase{rule("1", "(?<!war )games", 1, "regex"), "War Games", {}, {}, false};
        QTest::addRow("%s", "regex with a named group")
            << TopicPolicyMatchCase{rule("1", "(?<w>war) \\k<w>", 1, "regex"), "war war", {}, {}, true};
        QTest::addRow("%s", "regex that does not compile is skipped")
            << TopicPolicyMatchCase{rule("1", "([a-", 1, "regex"), "a", {}, {}, false};
        QTest::addRow("%s", "empty regex matches every topic")
            << TopicPolicyMatchCase{rule("1", "", 1, "regex"), "anything", {}, {}, true};
        QTest::addRow("%s", "a long regex runs like a short one")
            << TopicPolicyMatchCase{rule("1", QString(250, QLatin1Char('a')), 1, "regex"), QString(250, QLatin1Char('a')), {}, {}, true};
        // No cut anywhere: the pattern and the whole topic key, however long, go to the engine.
        QTest::addRow("%s", "a match ending at the 300th character of the key")
            << TopicPolicyMatchCase{rule("1", "war$", 1, "regex"), QString(297, QLatin1Char('x')) + QStringLiteral("war"), {}, {}, true};
        QTest::addRow("%s", "a match ending past the 300th character of the key")
            << TopicPolicyMatchCase{rule("1", "war$", 1, "regex"), QString(298, QLatin1Char('x')) + QStringLiteral("war"), {}, {}, true};
        QTest::addRow("%s", "a match far into a long key")
            << TopicPolicyMatchCase{rule("1", "\\bwar\\b", 1, "regex"), QString(100000, QLatin1Char('x')) + QStringLiteral(" war"), {}, {}, true};
        QTest::addRow("%s", "a pattern of 4,000 characters")
            << TopicPolicyMatchCase{rule("1", QString(4000, QLatin1Char('a')), 1, "regex"), QString(4000, QLatin1Char('a')), {}, {}, true};
        QTest::addRow("%s", "a pattern of 4,001 characters")
            << TopicPolicyMatchCase{rule("1", QString(4001, QLatin1Char('a')), 1, "regex"), QString(4001, QLatin1Char('a')), {}, {}, true};
        QTest::addRow("%s", "catastrophic backtracking stops at the engine's limit: no match")
            << TopicPolicyMatchCase{rule("1", "(a+)+$", 1, "regex"), QString(30000, QLatin1Char('a')) + QLatin1Char('!'), {}, {}, false};
        QTest::addRow("%s", "a pattern the engine refuses (nested too deep) counts as not compiling")
            << TopicPolicyMatchCase{rule("1", QString(2001, QLatin1Char('(')) + QLatin1Char('a') + QString(2001, QLatin1Char(')')),
                                         1, "regex"),
                                    QStringLiteral("a"), {}, {}, false};
        QTest::addRow("%s", "regex over a very long topic does not overflow the stack")
            << TopicPolicyMatchCase{rule("1", "(a|b)*c", 1, "regex"), QString(200000, QLatin1Char('a')), {}, {}, false};
        QTest::addRow("%s", "language rule with an empty scope value never matches")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "language", " "), "foo", {}, {}, false};
        QTest::addRow("%s", "language rule matches any letter case")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "Language", "spanish"), "foo", "SPANISH", {}, true};
        QTest::addRow("%s", "category rule matches a sub-path")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "category", "languages > fr"), "foo",
                                    {}, "Languages > Fr > Verbs", true};
        QTest::addRow("%s", "category rule is a plain text prefix, so a sibling matches too")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "category", "languages > fr"), "foo", {},
                                    "Languages > French", true};
        QTest::addRow("%s", "category rule with the category empty never matches")
            << TopicPolicyMatchCase{rule("1", "foo", 1, "contains", "category", "languages"), "foo", {}, {}, false};
    }
    void matching() {
        QFETCH(TopicPolicyMatchCase, c);
        const auto inputs = topic_policy::prepareInputs(c.topic, c.language, c.category, {});
        QCOMPARE(topic_policy::firstMatchingRule({c.rule}, inputs).has_value(), c.matches);
    }

    void firstRuleInListOrderDecides() {
        auto bad = rule("bad", "([", 500, "regex");
        auto warn = rule("warn", "war", 300);
        warn.ruleType = QStringLiteral(" WARN ");
        const auto block = rule("block", "war", 100);
        const QList<TopicPolicyRule> rules{bad, warn, block};
        const auto inputs = topic_policy::prepareInputs(QStringLiteral("  War history "), {}, {}, {});
        const auto index = topic_policy::firstMatchingRule(rules, inputs);
        QCOMPARE(index, std::optional<int>(1));
        const auto result = topic_policy::ruleResult(inputs.topic, rules[*index]);
        QCOMPARE(result.decision, QStringLiteral("warn"));
        QCOMPARE(result.source, QStringLiteral("rule"));
        QCOMPARE(result.topic, QStringLiteral("War history"));
    }

    void requestBody() {
        const QString user = topic_policy::aiUserMessage(QStringLiteral("Be strict."), QStringLiteral("War"),
                                                         QStringLiteral("Spanish"), {}, QStringLiteral("Vocabulary"));
        QCOMPARE(user, QStringLiteral("Be strict.\n\nReturn JSON only: "
                                      "{\"decision\":\"allow|warn|block\",\"reason\":\"...\",\"message\":\"...\"}"
                                      "\n\nTopic: War\nLanguage: Spanish\nSkill: Vocabulary"));
        const Json body = topic_policy::aiRequestBody(QStringLiteral("gpt-x"), QStringLiteral("u"));
        QCOMPARE(json::dumpText(body),
                 QStringLiteral("{\"model\":\"gpt-x\",\"temperature\":0.1,\"response_format\":{\"type\":\"json_object\"},"
                                "\"messages\":[{\"role\":\"system\",\"content\":\"Respond with valid JSON only.\"},"
                                "{\"role\":\"user\",\"content\":\"u\"}]}"));
    }

    // A refused request shows the provider's whole body after the label.
    void aiErrorKeepsTheWholeBody() {
        const QString body = QStringLiteral(" {\"error\": {\"message\": \"") + QString(1200, QLatin1Char('x')) + QStringLiteral("\"}}\n");
        QCOMPARE(topic_policy::aiErrorText(body), QStringLiteral("OpenAI policy error: ") + body);
    }

    void aiReply_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");  // decision|reason|message, or the failure text
        // The answer text goes into the reply as a JSON string.
        auto reply = [](const QByteArray& content) {
            return QByteArray("{\"choices\":[{\"message\":{\"content\":") + json::dump(Json(content.toStdString())) +
                   "}}]}";
        };
        QTest::addRow("%s", "decision in capitals with a trailing blank")
            << reply("{\"decision\":\"BLOCK \",\"reason\":\"r\"}") << "block|r|-";
        QTest::addRow("%s", "an unknown word counts as allow, keeping reason and message")
            << reply("{\"decision\":\"deny\",\"reason\":\"r\",\"message\":\"m\"}") << "allow|r|m";
        QTest::addRow("%s", "absent decision is allow") << reply("{}") << "allow|-|-";
        QTest::addRow("%s", "no choices") << QByteArray("{\"choices\":[]}") << "OpenAI returned no choices.";
        QTest::addRow("%s", "absent choices") << QByteArray("{}") << "OpenAI returned no choices.";
        QTest::addRow("%s", "empty content") << reply("") << "OpenAI returned an empty response.";
        QTest::addRow("%s", "body not JSON") << QByteArray("oops") << "OpenAI reply is not valid JSON.";
        QTest::addRow("%s", "content not JSON") << reply("nope") << "OpenAI policy answer is not valid JSON.";
    }
    void aiReply() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QString actual;
        try {
            const auto r = topic_policy::parseAiReply(body);
            actual = r.decision + "|" + r.reason.value_or("-") + "|" + r.message.value_or("-");
        } catch (const std::exception& e) {
            actual = QString::fromUtf8(e.what());
        }
        QCOMPARE(actual, expected);
    }
};

TIVORN_TEST_MAIN(TestAdminTopicPolicy)
#include "test_admin_topic_policy.moc"
