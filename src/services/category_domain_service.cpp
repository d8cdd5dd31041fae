/*
 * Finds a domain for a study topic and records the one it settles on. resolveDomain() embeds
 * language, skill and topic, looks for a close match among the stored domains and falls back on
 * the model's suggestion when there is none. recordDomain() then inserts a row for the domain or
 * folds the new embedding and topic into the existing one, so the stored embedding becomes an
 * average over the topics filed there. Standard exceptions from the model and the store are
 * logged, not passed on: they end in the fallback, in no domain or in a domain left unrecorded.
 */
#include "services/category_domain_service.h"

#include "platform/json.h"
#include "platform/timestamp.h"
#include "services/api_config.h"
#include "services/openai_service.h"
#include "utils/category_path.h"

#include <QLoggingCategory>

#include <charconv>
#include <exception>

Q_LOGGING_CATEGORY(lcCategoryDomains, "tivorn.categorydomains")

namespace {

QString describe(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// An absent text reads as an empty string, so the callers need to test only for emptiness.
QString normalized(const std::optional<QString>& text) {
    return text ? CategoryPath::normalize(*text) : QString();
}

// Language, skill and domain together identify a record; recordDomain() uses them to decide
// between insert and update.
CategoryDomainStore::Filters recordFilters(const QString& language, const QString& skill, const QString& domain) {
    return {{QStringLiteral("language"), language}, {QStringLiteral("skill"), skill}, {QStringLiteral("domain"), domain}};
}

// The helpers below build values outside the coroutine bodies: GCC 12 mishandles braced
// temporaries (initializer lists, aggregates) that live inside a coroutine frame.
QString joinNonEmpty(const QString& language, const QString& skill, const QString& topic) {
    // Empty parts leave no separator behind: "Spanish", "Grammar", "Past tense" give "Spanish |
    // Grammar | Past tense", and without a language "Grammar | Past tense".
    QStringList parts;
    for (const QString* part : {&language, &skill, &topic}) {
        if (!part->isEmpty()) {
            parts.append(*part);
        }
    }
    return parts.join(QStringLiteral(" | "));
}

Json matchArguments(const QString& embedding, const QString& language, const QString& skill) {
    Json arguments = Json::object();
    arguments["query_embedding"] = embedding;
    arguments["match_count"] = CategoryDomainService::kMatchCount;
    // Passed as zero because the deciding cut is made in resolveDomain(), against kMatchThreshold.
    arguments["match_threshold"] = 0.0;
    arguments["match_language"] = language;
    arguments["match_skill"] = skill;
    return arguments;
}

Json newRow(const QString& language, const QString& skill, const QString& domain, const QString& embedding,
            const QString& topic, const QString& now) {
    Json row = Json::object();
    row["language"] = language;
    row["skill"] = skill;
    row["domain"] = domain;
    row["usage_count"] = 1;
    row["sample_topics"] = Json::array({topic});
    row["embedding"] = embedding;
    row["updated_at"] = now;
    return row;
}

// Builds only the columns that change; language, skill and domain stay as stored. The mean needs
// the count from before this topic, hence the increment comes afterwards. A count that is missing
// or unreadable is taken as 0, which makes the new embedding replace the stored one and the count
// restart at 1.
Json updatedValues(const Json& row, const QList<double>& embedding, const QString& topic, const QString& now) {
    const qint64 count = json::integer(json::at(row, "usage_count")).value_or(0);
    const QList<double> mean =
        CategoryDomainService::runningMean(CategoryDomainService::readEmbedding(json::at(row, "embedding")), embedding, count);
    Json values = Json::object();
    values["usage_count"] = count + 1;
    values["sample_topics"] = CategoryDomainService::mergeSamples(json::at(row, "sample_topics"), topic);
    values["embedding"] = CategoryDomainService::embeddingText(mean);
    values["updated_at"] = now;
    return values;
}

}  // namespace

// Both the service and its advisors use the given OpenAiService, which must outlive them. The
// store may be null; resolveDomain() then answers none.
CategoryDomainService::CategoryDomainService(OpenAiService& openAi, std::shared_ptr<CategoryDomainStore> store)
    : m_openAi(openAi), m_advisors(openAi), m_store(std::move(store)) {}

// Writes the numbers as bracketed text, so 0.5 and -1 give "[0.5,-1]" and an empty list gives
// "[]". readEmbedding() reads this form back.
QString CategoryDomainService::embeddingText(const QList<double>& values) {
    QString text = QStringLiteral("[");
    char buffer[64];
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0) {
            text += QLatin1Char(',');
        }
        // std::to_chars ignores the locale, so the decimal sign is always a point and cannot be
        // mistaken for the separating comma. It writes the shortest text that reads back as the
        // same double, at most 24 characters, which the buffer holds with room to spare.
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
        text += QLatin1String(buffer, qsizetype(written.ptr - buffer));
    }
    text += QLatin1Char(']');
    return text;
}

// Accepts a JSON array or a text such as "[0.1,0.2]" or "(0.1,0.2)"; other values give an empty
// list. Elements that are not numbers are left out, which makes the list shorter, and
// runningMean() then discards it because the lengths differ.
QList<double> CategoryDomainService::readEmbedding(const Json& value) {
    QList<double> values;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (const std::optional<QString> text = json::text(element)) {
                if (const auto number = json::parseNumber(text->trimmed())) {
                    values.append(*number);
                }
            }
        }
        return values;
    }
    if (!value.is_string()) {
        return values;
    }
    QString text = json::text(value).value_or(QString()).trimmed();
    if (text.startsWith(QLatin1Char('[')) || text.startsWith(QLatin1Char('('))) {
        text.remove(0, 1);
    }
    if (text.endsWith(QLatin1Char(']')) || text.endsWith(QLatin1Char(')'))) {
        text.chop(1);
    }
    for (const QString& piece : text.split(QLatin1Char(','))) {
        if (const auto number = json::parseNumber(piece.trimmed())) {
            values.append(*number);
        }
    }
    return values;
}

QList<double> CategoryDomainService::runningMean(const QList<double>& stored, const QList<double>& added,
                                                 qint64 count) {
    // Without a usable stored mean the new embedding stands alone. The length test also keeps the
    // loop below from reading past the end of `stored`.
    if (stored.isEmpty() || stored.size() != added.size() || count <= 0) {
        return added;
    }
    QList<double> mean;
    mean.reserve(added.size());
    const double n = double(count);
    for (qsizetype i = 0; i < added.size(); ++i) {
        // Weighs the stored mean by the number of topics behind it: a stored 0.2 over 3 topics and
        // a new 0.8 give (0.2 * 3 + 0.8) / 4 = 0.35.
        mean.append((stored[i] * n + added[i]) / (n + 1.0));
    }
    return mean;
}

QStringList CategoryDomainService::mergeSamples(const Json& stored, const QString& topic) {
    QStringList samples;
    if (stored.is_array()) {
        for (const Json& entry : stored) {
            const QString sample = json::text(entry).value_or(QString());
            if (!sample.isEmpty()) {
                samples.append(sample);
            }
        }
    }
    // A topic already listed keeps its place and is not moved to the end.
    if (!samples.contains(topic)) {
        samples.append(topic);
    }
    if (samples.size() > kSampleTopicLimit) {
        // New topics join at the end, so the cut takes the oldest: with one sample too many,
        // mid(1) drops the first.
        samples = samples.mid(samples.size() - kSampleTopicLimit);
    }
    return samples;
}

QCoro::Task<std::optional<QString>> CategoryDomainService::resolveDomain(bool enabled,
                                                                         std::optional<QString> labelLanguage,
                                                                         std::optional<QString> learningLanguage,
                                                                         std::optional<QString> skill, QString topic) {
    // Checked before any request is made, so a disabled or unconfigured feature costs nothing.
    if (!enabled || !m_store || !ApiConfig::hasSupabase() || !ApiConfig::hasOpenAiKey()) {
        co_return std::nullopt;
    }
    const QString skillLabel = normalized(skill);
    const QString topicText = topic.trimmed();
    if (skillLabel.isEmpty() || topicText.isEmpty()) {
        co_return std::nullopt;
    }
    const QString learning = normalized(learningLanguage);
    const QString label = normalized(labelLanguage);
    // A label meant for another language than the one learned would not match the rows of the
    // learned language's own labels, so only the model can name it.
    const bool search = label.isEmpty() || learning.isEmpty() || label.compare(learning, Qt::CaseInsensitive) == 0;
    // The label's language wins; the learning language stands in when there is no label. The same
    // value goes into the embedding, the search and the record, so that rows written here can be
    // found by later searches.
    const QString language = label.isEmpty() ? learningLanguage.value_or(QString()) : label;

    const QString embeddingInput = joinNonEmpty(language, skillLabel, topicText);
    QList<double> embedding;
    try {
        embedding = co_await m_openAi.embedText(embeddingInput);
    } catch (const std::exception& error) {
        qCWarning(lcCategoryDomains).noquote() << QStringLiteral("Embedding failed: ") + describe(error);
        // Without an embedding there is nothing to search by or to record, so the model is not
        // asked for a suggestion either.
        co_return std::nullopt;
    }
    if (embedding.isEmpty()) {
        co_return std::nullopt;
    }
    const QString embeddingValue = embeddingText(embedding);

    std::optional<QString> candidate;
    if (search) {
        try {
            const Json arguments = matchArguments(embeddingValue, language, skillLabel);
            const Json rows = co_await m_store->callProcedure(CategoryDomainStore::kMatchProcedure, arguments);
            if (rows.is_array() && !rows.empty()) {
                // Only the first row is looked at, so the procedure has to return its best match
                // first.
                const Json& best = rows.front();
                const double similarity = json::number(json::at(best, "similarity")).value_or(0.0);
                const std::optional<QString> domain = json::text(json::at(best, "domain"));
                if (similarity >= kMatchThreshold && domain) {
                    candidate = domain;
                }
            }
        } catch (const std::exception& error) {
            // A failed search leaves the candidate empty, and the model is asked next, just as
            // when nothing was close enough.
            qCWarning(lcCategoryDomains).noquote() << QStringLiteral("Domain match failed: ") + describe(error);
        }
    }

    if (!candidate || candidate->trimmed().isEmpty()) {
        const QString suggestionLearning = learning.isEmpty() ? learningLanguage.value_or(QString()) : learning;
        try {
            candidate = co_await m_advisors.suggestDomain(language, suggestionLearning, skillLabel, topicText);
        } catch (const std::exception& error) {
            // The candidate stays absent or blank after a failure, and the check below then
            // answers none.
            qCWarning(lcCategoryDomains).noquote() << QStringLiteral("Domain suggestion failed: ") + describe(error);
        }
    }

    const QString domain = normalized(candidate);
    // A domain that merely repeats the topic would group nothing, so it is neither answered nor
    // recorded.
    if (domain.isEmpty() || domain == CategoryPath::normalize(topicText)) {
        co_return std::nullopt;
    }
    // Matched and suggested domains are both recorded. recordDomain() catches standard exceptions
    // itself, so the domain is answered even when it could not be stored.
    co_await recordDomain(language, skillLabel, domain, embedding, topicText);
    co_return domain;
}

QCoro::Task<> CategoryDomainService::recordDomain(QString language, QString skill, QString domain,
                                                  QList<double> embedding, QString topic) {
    try {
        const CategoryDomainStore::Filters filters = recordFilters(language, skill, domain);
        const std::optional<Json> row =
            co_await m_store->selectAtMostOne(CategoryDomainStore::kTable, CategoryDomainStore::kRecordColumns, filters);
        const QString now = Timestamp::nowUtc().toIso();
        // The first topic of a domain creates its row with a count of 1; later ones update that
        // row, found by its id.
        if (!row) {
            const Json insert = newRow(language, skill, domain, embeddingText(embedding), topic, now);
            co_await m_store->insertRow(CategoryDomainStore::kTable, insert);
            co_return;
        }
        const Json update = updatedValues(*row, embedding, topic, now);
        co_await m_store->updateRows(CategoryDomainStore::kTable, update, QStringLiteral("id"), json::at(*row, "id"));
    } catch (const std::exception& error) {
        qCWarning(lcCategoryDomains).noquote() << QStringLiteral("Domain upsert failed: ") + describe(error);
    }
}
