/*
 * Holds the Home tab's decisions as free functions that work only on their arguments, so the same
 * input gives the same answer. To find a review deck, libraryIndex() first maps catalogue ids to
 * library items, and resolveReviewDeck() then looks up a goal's rows in that map. The other
 * functions stand alone.
 */
#include "models/home_rules.h"

#include "utils/category_path.h"
#include "utils/failure_text.h"

#include <QRegularExpression>

namespace home_rules {

std::optional<QString> languageCategoryPath(const QString& goalText) {
    const QString trimmed = goalText.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QStringList words;
    for (const QString& piece : trimmed.split(whitespace, Qt::SkipEmptyParts)) {
        QString word;
        for (const QChar c : piece) {
            const char16_t u = c.unicode();
            // Only ASCII letters and hyphens survive, so "Spanish!" becomes "Spanish", but
            // accented letters are dropped too. A piece with nothing left, such as "101", is no
            // word at all, which lets "Spanish 101" count as a single language.
            if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'-') word.append(c);
        }
        if (!word.isEmpty()) words << word;
    }
    if (words.isEmpty()) return std::nullopt;
    const QString last = words.last().toLower();
    QString skill;
    if (last == QLatin1String("vocab") || last == QLatin1String("vocabulary")) skill = QStringLiteral("Vocabulary");
    else if (last == QLatin1String("grammar")) skill = QStringLiteral("Grammar");
    if (!skill.isEmpty()) {
        if (words.size() < 2) return std::nullopt;
        // Everything before the skill word is the language, in the case the user typed: "Brazilian
        // Portuguese grammar" gives "Languages > Brazilian Portuguese > Grammar".
        const QString language = QStringList(words.begin(), words.end() - 1).join(QLatin1Char(' '));
        return CategoryPath::join({QStringLiteral("Languages"), language, skill});
    }
    if (words.size() == 1) return CategoryPath::join({QStringLiteral("Languages"), words.first()});
    // Several words without a closing skill word are ambiguous, so no path is guessed.
    return std::nullopt;
}

QHash<QString, DeckLibraryItem> libraryIndex(const QList<DeckLibraryItem>& decks) {
    QHash<QString, DeckLibraryItem> index;
    for (const DeckLibraryItem& item : decks) {
        // Empty ids are skipped because all such items would otherwise share one key and replace
        // each other. An item with two different ids is stored under both.
        if (item.sourceDeckId && !item.sourceDeckId->isEmpty()) index.insert(*item.sourceDeckId, item);
        if (item.remoteId && !item.remoteId->isEmpty()) index.insert(*item.remoteId, item);
    }
    return index;
}

std::optional<DeckLibraryItem> resolveReviewDeck(const QList<StudyGoalDeck>& goalRows,
                                                 const QHash<QString, DeckLibraryItem>& index) {
    for (const StudyGoalDeck& row : goalRows) {
        if (row.status != StudyGoalDeckStatus::Ready) continue;
        const auto found = index.constFind(row.deckId);
        if (found != index.constEnd()) return *found;
    }
    return std::nullopt;
}

bool generatesOnBackend(const BackendChoiceInput& input) {
    // The order of these checks is the rule. A missing backend or the disabled switch wins over
    // everything, and the force switch then wins over role and user preferences.
    if (!input.hasBackend) return false;
    if (input.settings.backendGenerationDisabled) return false;
    if (input.settings.forceBackendGeneration) return true;
    // The override stands in for the user's role only in the owner check. An Owner override
    // therefore gives true even without a user, while any other role still needs the user's own
    // preference and a permission, personal or global.
    const std::optional<UserRole> role = input.roleOverride ? input.roleOverride
                                         : input.user        ? std::optional<UserRole>(input.user->role)
                                                             : std::nullopt;
    if (role == UserRole::Owner) return true;
    if (!input.user || !input.user->prefersBackendGeneration) return false;
    if (input.user->allowBackendGeneration) return true;
    return input.settings.allowUserBackendGeneration;
}

QString failureOf(const std::exception& e) { return failureText(QString::fromUtf8(e.what())); }

QString failureText(const QString& text) { return failure_text::withoutMarker(text); }

QString tokensLeftText(bool unlimited, std::optional<qint64> balance) {
    // An unknown balance is shown as 0.
    return QStringLiteral("Gen left: ") + (unlimited ? QStringLiteral("Unlimited") : QString::number(balance.value_or(0)));
}

QString goalsUsedText(int count, qint64 limit, qint64 buffer) {
    return QStringLiteral("%1 of %2 goals used \u2022 Buffer %3 decks ahead").arg(count).arg(limit).arg(buffer);
}

// The outer max turns a negative buffer into 0.
int shownFeedCount(int feedLength, int buffer) { return std::max(0, std::min(feedLength, buffer)); }

bool showsOwnerShortcuts(const std::optional<AuthUser>& user, const std::optional<UserRole>& roleOverride) {
    // The user's real role must be Owner, so an override cannot grant the shortcuts. An empty
    // override compares unequal to UndercoverBoss and leaves them visible.
    return user && user->role == UserRole::Owner && roleOverride != UserRole::UndercoverBoss;
}

}  // namespace home_rules
