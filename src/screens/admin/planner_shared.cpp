#include "screens/admin/planner_shared.h"

#include "utils/category_path.h"

#include <QHash>
#include <QRegularExpression>

namespace adminshared {
namespace {

QString norm(const QString& text) { return text.trimmed().toLower(); }

QList<DeckSummary> matchInternal(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                                 const QString& topic) {
    QList<DeckSummary> result;
    QSet<QString> taken;
    const QString wantedPath = norm(path);
    const QString wantedTopic = norm(topic);
    for (const DeckSummary& deck : decks) {
        if (taken.contains(deck.deckId)) continue;
        const QString own = deckPath(deck);
        if (own.isEmpty()) continue;
        const bool pathOk = includeSubcategories ? categoryMatches(own, path) : norm(own) == wantedPath;
        if (!pathOk) continue;
        if (!wantedTopic.isEmpty() && norm(deck.topic) != wantedTopic) continue;
        taken.insert(deck.deckId);
        result.append(deck);
    }
    return result;
}

const QHash<QString, QString>& aliases() {
    static const QHash<QString, QString> table{
        {"english", "English"},   {"spanish", "Spanish"},     {"espanol", "Spanish"},
        {"español", "Spanish"},   {"french", "French"},       {"francais", "French"},
        {"français", "French"},   {"german", "German"},       {"deutsch", "German"},
        {"italian", "Italian"},   {"portuguese", "Portuguese"}, {"japanese", "Japanese"},
        {"korean", "Korean"},     {"mandarin", "Mandarin Chinese"}, {"mandarin chinese", "Mandarin Chinese"},
        {"chinese", "Chinese"},   {"arabic", "Arabic"},       {"hindi", "Hindi"},
        {"russian", "Russian"}};
    return table;
}

}  // namespace

QString lookupKey(const QString& categoryPath, const QString& topic) {
    const QString path = norm(CategoryPath::normalize(categoryPath));
    const QString t = norm(topic);
    return path.isEmpty() ? t : path + QStringLiteral("::") + t;
}

QString deckPath(const DeckSummary& deck) {
    return CategoryPath::join(CategoryPath::parse(deck.category.value_or(QString())));
}

bool categoryMatches(const QString& deckPathText, const QString& targetPath) {
    const QStringList target = CategoryPath::parse(targetPath);
    const QStringList own = CategoryPath::parse(deckPathText);
    if (target.isEmpty()) return true;
    if (own.size() < target.size()) return false;
    for (qsizetype i = 0; i < target.size(); ++i) {
        if (norm(own[i]) != norm(target[i])) return false;
    }
    return true;
}

QList<DeckSummary> matchCatalogDecks(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                                     const std::optional<QString>& topic) {
    const QString target = CategoryPath::normalize(path);
    if (target.isEmpty()) return {};
    const QString wantedTopic = topic.value_or(QString()).trimmed();
    QList<DeckSummary> result = matchInternal(decks, target, includeSubcategories, wantedTopic);
    if (!result.isEmpty() || !wantedTopic.isEmpty()) return result;
    QStringList segments = CategoryPath::parse(target);
    if (segments.size() <= 1) return result;
    const QString leaf = segments.takeLast();
    const QString parent = CategoryPath::join(segments);
    if (leaf.isEmpty() || parent.isEmpty()) return result;
    return matchInternal(decks, parent, includeSubcategories, leaf);
}

std::optional<QString> languageFromCategory(const QString& categoryPath) {
    const QStringList segments = CategoryPath::parse(categoryPath);
    if (segments.isEmpty()) return std::nullopt;
    for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        const auto found = aliases().constFind(norm(segments[i]));
        if (found != aliases().constEnd()) return *found;
    }
    static const QStringList groups{QStringLiteral("languages"), QStringLiteral("language learning"),
                                    QStringLiteral("language study")};
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        if (!groups.contains(norm(segments[i]))) continue;
        static const QRegularExpression remark(QStringLiteral("\\([^)]*\\)"));
        QString label = QString(segments[i + 1]).replace(remark, QString()).trimmed();
        if (label.toLower().endsWith(QStringLiteral(" language"))) label = label.left(label.size() - 9).trimmed();
        if (label.isEmpty()) return std::nullopt;
        for (const QChar c : label) {
            if (c.toUpper() == c && c.toLower() != c) return label;
        }
        label[0] = label[0].toUpper();
        return label;
    }
    return std::nullopt;
}

bool isDefaultLanguage(const QString& language) {
    const QString text = norm(language);
    return text.isEmpty() || text == QStringLiteral("english");
}

std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck) {
    const QString own = deck.answerLanguage.value_or(QString()).trimmed();
    if (!own.isEmpty()) return own;
    const QString category = deck.category.value_or(QString());
    if (category.trimmed().isEmpty()) return std::nullopt;
    const auto language = languageFromCategory(category);
    if (language && norm(*language) != QStringLiteral("english")) return QStringLiteral("English");
    return std::nullopt;
}

}  // namespace adminshared
