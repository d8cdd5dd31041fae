#pragma once
// The Home tab's decisions that need no widget: the category path a language goal is filed under,
// which library deck a goal's "Review now" opens, who generates on the backend, and the tab's
// counting texts.

#include "models/auth_user.h"
#include "models/backend_settings.h"
#include "models/deck_library_item.h"
#include "models/study_goal.h"

#include <QHash>
#include <QList>
#include <QString>

#include <exception>
#include <optional>

namespace home_rules {

// "French vocab" -> "Languages > French > Vocabulary", "Spanish" -> "Languages > Spanish"; none
// for texts that name no single language ("French travel") or only a skill ("grammar").
std::optional<QString> languageCategoryPath(const QString& goalText);

// Library items by catalogue id: each item under its source deck id, then under its remote id;
// items are walked in library order, so the one listed last wins a shared key.
QHash<QString, DeckLibraryItem> libraryIndex(const QList<DeckLibraryItem>& decks);

// The library item of the first ready link (in the rows' order) whose deck is in the library.
std::optional<DeckLibraryItem> resolveReviewDeck(const QList<StudyGoalDeck>& goalRows,
                                                 const QHash<QString, DeckLibraryItem>& index);

struct BackendChoiceInput {
    bool hasBackend = false;
    BackendSettings settings{};
    std::optional<AuthUser> user{};
    std::optional<UserRole> roleOverride{};
};
// Whether this user's feed generation runs on the backend (the Home tab's own rule).
bool generatesOnBackend(const BackendChoiceInput& input);

// Drops one leading "Exception: " from a failure text.
QString failureText(const QString& text);
// A caught failure's text, the same way.
QString failureOf(const std::exception& e);

// "Gen left: Unlimited" / "Gen left: 12".
QString tokensLeftText(bool unlimited, std::optional<qint64> balance);
// "3 of 10 goals used • Buffer 5 decks ahead".
QString goalsUsedText(int count, qint64 limit, qint64 buffer);
// The feed decks a goal card shows: the first `buffer` of the feed.
int shownFeedCount(int feedLength, int buffer);
// Whether the owner-only shortcuts (Library, Studio) show.
bool showsOwnerShortcuts(const std::optional<AuthUser>& user, const std::optional<UserRole>& roleOverride);

}  // namespace home_rules
