#include "screens/admin/planner_shared.h"

#include "screens/admin/language_operations.h"
#include "utils/category_path.h"

namespace adminshared {

QString deckPath(const DeckSummary& deck) {
    return CategoryPath::join(CategoryPath::parse(deck.category.value_or(QString())));
}

std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck) {
    const QString own = deck.answerLanguage.value_or(QString()).trimmed();
    if (!own.isEmpty()) return own;
    const QString category = deck.category.value_or(QString());
    if (category.trimmed().isEmpty()) return std::nullopt;
    const auto language = language_operations::languageFromCategory(category);
    if (language && language->trimmed().toLower() != QStringLiteral("english")) return QStringLiteral("English");
    return std::nullopt;
}

}  // namespace adminshared
