#pragma once
// Files a generated deck under a broad, reusable domain label (between the skill and the topic in
// its category path). A known domain of the same language and skill whose embedding is close
// enough is reused; otherwise the chat model names one. Either way the choice is recorded in the
// shared domains table so later decks converge on the same labels. Every failure is logged and
// swallowed: a deck without a domain is still a good deck.

#include "services/category_domain_store.h"
#include "services/openai_advisors.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class OpenAiService;

class CategoryDomainService {
public:
    // `store` is none when the backend is not configured; the service then resolves nothing.
    CategoryDomainService(OpenAiService& openAi, std::shared_ptr<CategoryDomainStore> store);

    // The domain for a deck, or none. Never throws.
    QCoro::Task<std::optional<QString>> resolveDomain(bool enabled, std::optional<QString> labelLanguage,
                                                      std::optional<QString> learningLanguage,
                                                      std::optional<QString> skill, QString topic);

    static constexpr double kMatchThreshold = 0.8;
    static constexpr int kMatchCount = 5;
    static constexpr qsizetype kSampleTopicLimit = 6;

    // "[v1,v2,...]", each value the shortest decimal text that reads back to the same double.
    static QString embeddingText(const QList<double>& values);
    // A JSON list of numbers or numeric texts, or a text in the form above (brackets or
    // parentheses optional, blanks allowed); values that do not parse are dropped.
    static QList<double> readEmbedding(const Json& value);
    // The running mean over `count` earlier decks; the new vector alone when there is no usable
    // stored one (missing, other length) or no earlier count.
    static QList<double> runningMean(const QList<double>& stored, const QList<double>& added, qint64 count);
    // The stored samples (when a list; entries as text, empties dropped), the topic appended
    // unless already there, the newest six kept.
    static QStringList mergeSamples(const Json& stored, const QString& topic);

private:
    QCoro::Task<> recordDomain(QString language, QString skill, QString domain, QList<double> embedding,
                               QString topic);

    OpenAiService& m_openAi;
    OpenAiAdvisors m_advisors;
    std::shared_ptr<CategoryDomainStore> m_store;
};
