/*
 * Decides which topic policy rule applies to a topic, and builds the request and reads the reply
 * for the check done by the model. Rules are kept sorted so that the first match is the winning
 * one; matching compares normalised keys, narrowing by scope before it looks at the pattern. The
 * results of a rule, and of no rule at all, take one common shape. Nothing here sends a request or
 * keeps state between calls beyond a constant pattern, and a malformed model reply surfaces as an
 * exception.
 */
#include "screens/admin/topic_policy_rules.h"

#include "platform/json.h"
#include "utils/category_path.h"
#include "utils/ecma_regex.h"

#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace topic_policy {

void sortRules(QList<TopicPolicyRule>& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const TopicPolicyRule& a, const TopicPolicyRule& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        // Compares code units, not dictionary order, so the result does not vary with the locale:
        // at equal priority "Z" comes before "b", because capitals have the lower codes.
        return QStringView(a.pattern).compare(QStringView(b.pattern), Qt::CaseSensitive) < 0;
    });
}

// Works on its own copy of the list, so the caller has to take the returned one. An edited rule
// may move, since its priority or pattern can have changed.
QList<TopicPolicyRule> mergeRules(QList<TopicPolicyRule> rules, const TopicPolicyRule& stored) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const TopicPolicyRule& r) { return r.id == stored.id; });
    if (it != rules.end()) {
        *it = stored;
    } else {
        rules.append(stored);
    }
    // The same order a load leaves, so the rule that wins a dry run does not depend on history.
    sortRules(rules);
    return rules;
}

// Rule values and inputs must both pass through here before they are compared; "  Fast   Food "
// and "fast food" then give the same key.
QString normalizeKey(const QString& text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.trimmed().toLower().replace(blanks, QStringLiteral(" "));
}

QString normalizeCategory(const QString& text) { return CategoryPath::normalize(text).toLower(); }

bool regexFinds(const QString& pattern, const QString& text) {
    const std::optional<EcmaRegex> expression = EcmaRegex::compile(pattern);
    return expression && expression->findsIn(text);
}

// The three keys must already be normalised, as firstMatchingRule does, because only the rule's
// side is normalised here. A scope type other than language or category does not restrict the
// rule.
bool ruleMatches(const TopicPolicyRule& rule, const QString& topicKey, const QString& languageKey,
                 const QString& categoryKey) {
    if (!rule.enabled) return false;
    const QString scope = normalizeKey(rule.scopeType);
    if (scope == QLatin1String("language")) {
        const QString value = normalizeKey(rule.scopeValue);
        // A language rule with a blank value matches nothing, rather than matching inputs that
        // have no language.
        if (value.isEmpty() || value != languageKey) return false;
    } else if (scope == QLatin1String("category")) {
        const QString value = normalizeCategory(rule.scopeValue);
        // The test is on the start of the text, so a rule for a category also covers the paths
        // below it. The check for an empty value is needed because every text starts with the
        // empty one, which would apply the rule to all categories.
        if (value.isEmpty() || categoryKey.isEmpty() || !categoryKey.startsWith(value)) return false;
    }
    const QString matchType = normalizeKey(rule.matchType);
    const QString pattern = rule.pattern.trimmed();
    // The pattern is passed on without lower-casing, which would change its meaning: "\D" (not a
    // digit) would become "\d" (a digit).
    if (matchType == QLatin1String("regex")) return regexFinds(pattern, topicKey);
    // Every text contains the empty one, so without this a blank pattern would match all topics in
    // the comparison at the end.
    if (pattern.isEmpty()) return false;
    if (matchType == QLatin1String("exact")) return topicKey == normalizeKey(pattern);
    // Any match type other than regex and exact ends here as a substring test: "Fast Food" matches
    // the key "best fast food places".
    return topicKey.contains(normalizeKey(pattern));
}

TestInputs prepareInputs(const QString& topic, const QString& language, const QString& category,
                         const QString& skill) {
    return {topic.trimmed(), CategoryPath::normalize(language), CategoryPath::normalize(category),
            CategoryPath::normalize(skill)};
}

// Stops at the first hit, so the highest priority wins only if the list has been through
// sortRules. The keys are built once, ahead of the loop, as they are the same for each rule.
std::optional<int> firstMatchingRule(const QList<TopicPolicyRule>& rules, const TestInputs& inputs) {
    const QString topicKey = normalizeKey(inputs.topic);
    const QString languageKey = normalizeKey(inputs.language);
    const QString categoryKey = normalizeCategory(inputs.category);
    for (int i = 0; i < rules.size(); ++i) {
        if (ruleMatches(rules[i], topicKey, languageKey, categoryKey)) return i;
    }
    return std::nullopt;
}

// The decision is the rule's own type as a key, so " Block " is reported as "block"; the whole
// rule goes along in the result.
TestResult ruleResult(const QString& topic, const TopicPolicyRule& rule) {
    return {topic, normalizeKey(rule.ruleType), QStringLiteral("rule"), rule.reason, rule.message, rule};
}

TestResult defaultResult(const QString& topic) {
    return {topic, QStringLiteral("allow"), QStringLiteral("default"),
            QStringLiteral("No rules matched and no policy prompt configured."), std::nullopt, std::nullopt};
}

// The prompt comes first, then the shape of the answer, then the topic. Language, category and
// skill get a line only when filled in, so the model is not shown empty labels.
QString aiUserMessage(const QString& prompt, const QString& topic, const QString& language, const QString& category,
                      const QString& skill) {
    Json shape = Json::object();
    shape["decision"] = "allow|warn|block";
    shape["reason"] = "...";
    shape["message"] = "...";
    // The empty strings become blank lines once joined, setting the prompt, the format and the
    // topic apart.
    QStringList lines{prompt, QString(), QStringLiteral("Return JSON only: ") + json::dumpText(shape), QString(),
                      QStringLiteral("Topic: ") + topic};
    if (!language.isEmpty()) lines << QStringLiteral("Language: ") + language;
    if (!category.isEmpty()) lines << QStringLiteral("Category: ") + category;
    if (!skill.isEmpty()) lines << QStringLiteral("Skill: ") + skill;
    return lines.join(QLatin1Char('\n'));
}

Json aiRequestBody(const QString& model, const QString& userMessage) {
    Json body = Json::object();
    body["model"] = model;
    body["temperature"] = 0.1;
    // This mode makes the model answer with a JSON object, and the API requires the messages to
    // mention JSON, which the system text below does.
    body["response_format"] = Json{{"type", "json_object"}};
    body["messages"] = Json::array({Json{{"role", "system"}, {"content", "Respond with valid JSON only."}},
                                    Json{{"role", "user"}, {"content", userMessage}}});
    return body;
}

QString aiErrorText(const QString& body) { return QStringLiteral("OpenAI policy error: ") + body; }

namespace {

// Callers can look up keys in the result without checking its type again. The label opens the
// error text, which tells a broken reply from a broken answer inside it.
Json parseObject(const QByteArray& text, const char* what) {
    const Json value = json::parse(text);
    if (value.is_discarded()) throw std::runtime_error(std::string(what) + " is not valid JSON.");
    if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object.");
    return value;
}

// Null means the field was not given; a value of another type, such as a number, is an error
// rather than being converted.
std::optional<QString> optionalText(const Json& object, const char* key) {
    const Json& value = json::at(object, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw std::runtime_error(std::string("OpenAI policy \"") + key + "\" is not text.");
    return value.get<QString>();
}

}  // namespace

// Unpacks two layers: the reply is JSON, and the content of its first choice is a string that
// holds JSON of its own. Further choices are ignored.
AiResult parseAiReply(const QByteArray& body) {
    const Json reply = parseObject(body, "OpenAI reply");
    const Json& choices = json::at(reply, "choices");
    if (!choices.is_null() && !choices.is_array()) throw std::runtime_error("OpenAI reply \"choices\" is not a list.");
    // Has to come before the first choice is read, since taking the front of an empty list is
    // undefined.
    if (choices.is_null() || choices.empty()) throw std::runtime_error("OpenAI returned no choices.");
    const Json& message = json::at(choices.front(), "message");
    if (!message.is_object()) throw std::runtime_error("OpenAI reply message is not an object.");
    const Json& content = json::at(message, "content");
    if (!content.is_null() && !content.is_string()) throw std::runtime_error("OpenAI reply content is not text.");
    if (content.is_null() || content.get<std::string>().empty()) {
        throw std::runtime_error("OpenAI returned an empty response.");
    }
    const Json decoded = parseObject(QByteArray::fromStdString(content.get<std::string>()), "OpenAI policy answer");
    QString decision = normalizeKey(optionalText(decoded, "decision").value_or(QStringLiteral("allow")));
    // A missing or unknown decision counts as allow: " Warn " reads "warn", while "deny" reads
    // "allow".
    if (decision != QLatin1String("warn") && decision != QLatin1String("block")) decision = QStringLiteral("allow");
    return {decision, optionalText(decoded, "reason"), optionalText(decoded, "message")};
}

}  // namespace topic_policy
