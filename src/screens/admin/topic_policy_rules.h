#pragma once
// The topic policy as the console evaluates it: keeping the rule list in the one order every
// reader uses, matching a rule against a topic, and the chat request and reply of the AI check.
// Pure functions, so the dry run and the editor share one behaviour and tests reach it directly.

#include "models/topic_policy.h"
#include "platform/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace topic_policy {

// The console's one rule order, for the list a load gives and the list after every save alike:
// priority descending (the highest priority wins a dry run), ties by pattern in code-unit order,
// full ties kept in the order they came in.
void sortRules(QList<TopicPolicyRule>& rules);

// The list with `stored` in place of the rule of its id (appended when new), in that order.
QList<TopicPolicyRule> mergeRules(QList<TopicPolicyRule> rules, const TopicPolicyRule& stored);

// Trimmed, lower case, every run of whitespace one blank.
QString normalizeKey(const QString& text);
// The category path normalised, in lower case.
QString normalizeCategory(const QString& text);

// Whether the pattern, in the ECMAScript grammar and case-insensitive with no other flag, finds
// a match anywhere in the whole text (see EcmaRegex: it neither crashes nor hangs on a long text
// or a pathological pattern). A pattern that does not compile finds nothing.
bool regexFinds(const QString& pattern, const QString& text);

// Whether an enabled rule applies to the topic, language and category keys.
bool ruleMatches(const TopicPolicyRule& rule, const QString& topicKey, const QString& languageKey,
                 const QString& categoryKey);

struct TestInputs {
    QString topic;  // trimmed as typed
    QString language;
    QString category;
    QString skill;  // each normalised as a category path
};
// The dry run's inputs from the four fields as typed.
TestInputs prepareInputs(const QString& topic, const QString& language, const QString& category,
                         const QString& skill);
// Index of the first rule that applies, in list order.
std::optional<int> firstMatchingRule(const QList<TopicPolicyRule>& rules, const TestInputs& inputs);

struct TestResult {
    QString topic;
    QString decision;  // "allow", "warn" or "block"
    QString source;    // "rule", "ai" or "default"
    std::optional<QString> reason;
    std::optional<QString> message;
    std::optional<TopicPolicyRule> rule;
};
TestResult ruleResult(const QString& topic, const TopicPolicyRule& rule);
TestResult defaultResult(const QString& topic);

// The user message of the AI check and the whole chat completion body.
QString aiUserMessage(const QString& prompt, const QString& topic, const QString& language, const QString& category,
                      const QString& skill);
Json aiRequestBody(const QString& model, const QString& userMessage);

struct AiResult {
    QString decision;
    std::optional<QString> reason;
    std::optional<QString> message;
};
// The failure of a reply outside 2xx: "OpenAI policy error: " and the whole body.
QString aiErrorText(const QString& body);
// Reads a 2xx reply body; throws std::runtime_error with the failure's text.
AiResult parseAiReply(const QByteArray& body);


}  // namespace topic_policy
