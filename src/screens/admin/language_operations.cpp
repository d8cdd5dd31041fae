#include "screens/admin/language_operations.h"

#include "platform/json.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "utils/category_path.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace language_operations {

namespace {

const QHash<QString, QString>& aliases() {
    static const QHash<QString, QString> table{
        {QStringLiteral("english"), QStringLiteral("English")},
        {QStringLiteral("spanish"), QStringLiteral("Spanish")},
        {QStringLiteral("espanol"), QStringLiteral("Spanish")},
        {QString::fromUtf8("español"), QStringLiteral("Spanish")},
        {QStringLiteral("french"), QStringLiteral("French")},
        {QStringLiteral("francais"), QStringLiteral("French")},
        {QString::fromUtf8("français"), QStringLiteral("French")},
        {QStringLiteral("german"), QStringLiteral("German")},
        {QStringLiteral("deutsch"), QStringLiteral("German")},
        {QStringLiteral("italian"), QStringLiteral("Italian")},
        {QStringLiteral("portuguese"), QStringLiteral("Portuguese")},
        {QStringLiteral("japanese"), QStringLiteral("Japanese")},
        {QStringLiteral("korean"), QStringLiteral("Korean")},
        {QStringLiteral("mandarin"), QStringLiteral("Mandarin Chinese")},
        {QStringLiteral("mandarin chinese"), QStringLiteral("Mandarin Chinese")},
        {QStringLiteral("chinese"), QStringLiteral("Chinese")},
        {QStringLiteral("arabic"), QStringLiteral("Arabic")},
        {QStringLiteral("hindi"), QStringLiteral("Hindi")},
        {QStringLiteral("russian"), QStringLiteral("Russian")},
    };
    return table;
}

bool isLanguageGroup(const QString& segment) {
    const QString s = segment.trimmed().toLower();
    return s == QLatin1String("languages") || s == QLatin1String("language learning") || s == QLatin1String("language study");
}

QString cleanLanguageLabel(const QString& segment) {
    static const QRegularExpression remark(QStringLiteral("\\([^)]*\\)"));
    QString label = QString(segment).remove(remark).trimmed();
    if (label.toLower().endsWith(QStringLiteral(" language"))) label = label.left(label.size() - 9).trimmed();
    return label;
}

QString titleCaseIfNeeded(const QString& label) {
    const bool hasCapital = std::any_of(label.begin(), label.end(), [](QChar c) { return c.toUpper() == c && c.toLower() != c; });
    if (hasCapital || label.isEmpty()) return label;
    return label.left(1).toUpper() + label.mid(1);
}

QString textOf(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>()).trimmed();
    if (value.is_number_integer()) return QString::number(value.get<qint64>());
    if (value.is_null()) return {};
    return QString::fromStdString(value.dump()).trimmed();
}

}  // namespace

std::optional<QString> languageFromCategory(const QString& categoryPath) {
    const QStringList segments = CategoryPath::parse(categoryPath);
    if (segments.isEmpty()) return std::nullopt;
    for (auto it = segments.crbegin(); it != segments.crend(); ++it) {
        const auto found = aliases().constFind(it->trimmed().toLower());
        if (found != aliases().constEnd()) return *found;
    }
    const auto group = std::find_if(segments.begin(), segments.end(), isLanguageGroup);
    if (group == segments.end() || group + 1 == segments.end()) return std::nullopt;
    const QString label = cleanLanguageLabel(*(group + 1));
    if (label.isEmpty()) return std::nullopt;
    return titleCaseIfNeeded(label);
}

bool isDefaultLanguage(const QString& language) {
    const QString l = language.trimmed().toLower();
    return l.isEmpty() || l == QLatin1String("english");
}

QStringList parseLanguageTargets(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[,\\n]"));
    QStringList out;
    QSet<QString> seen;
    for (const auto& piece : text.split(separators)) {
        const QString name = piece.trimmed();
        if (name.isEmpty() || seen.contains(name.toLower())) continue;
        seen.insert(name.toLower());
        out << name;
    }
    return out;
}

QStringList diffAddedLanguages(const QStringList& oldList, const QStringList& newList) {
    if (newList.isEmpty()) return {};
    QSet<QString> old;
    for (const auto& item : oldList) old.insert(item.toLower());
    QStringList out;
    for (const auto& item : newList) {
        if (!old.contains(item.toLower())) out << item;
    }
    return out;
}

QCoro::Task<QStringList> fetchLanguageMasterTopics(SupabaseClient* client, QString decksTable) {
    QStringList topics;
    QSet<QString> seenTopics;
    QStringList masterIds;
    QSet<QString> seenIds;
    auto addTopic = [&](const QString& topic) {
        if (topic.isEmpty() || seenTopics.contains(topic)) return;
        seenTopics.insert(topic);
        topics << topic;
    };
    for (qint64 offset = 0;; offset += kDeckPageSize) {
        // Ordered so that consecutive pages neither skip nor repeat rows.
        const Json rows = co_await client->from(decksTable)
                              .select(QStringLiteral("master_id, category, topic"))
                              .ilike(QStringLiteral("category"), QStringLiteral("Languages%"))
                              .order(QStringLiteral("id"), true)
                              .range(offset, offset + kDeckPageSize - 1)
                              .execute();
        if (!rows.is_array() || rows.empty()) break;
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            addTopic(textOf(row.value("topic", Json())));
            const QString id = textOf(row.value("master_id", Json()));
            if (!id.isEmpty() && !seenIds.contains(id)) {
                seenIds.insert(id);
                masterIds << id;
            }
        }
        if (qsizetype(rows.size()) < kDeckPageSize) break;
    }
    for (qsizetype start = 0; start < masterIds.size(); start += kMasterChunk) {
        const QStringList chunk = masterIds.mid(start, kMasterChunk);
        const Json rows = co_await client->from(QStringLiteral("deck_masters"))
                              .select(QStringLiteral("id, topic"))
                              .in(QStringLiteral("id"), chunk)
                              .execute();
        if (!rows.is_array()) continue;
        for (const auto& row : rows) {
            if (row.is_object()) addTopic(textOf(row.value("topic", Json())));
        }
    }
    std::stable_sort(topics.begin(), topics.end(), [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    co_return topics;
}

}  // namespace language_operations
