#pragma once
// Two small readings of catalogue decks that the planner and its executor share: the path the
// planner matches against, and the answer language an expansion asks for.

#include "models/deck_draft.h"
#include "models/deck_summary.h"
#include "screens/admin/topic_entry_format.h"

#include <QString>

#include <optional>

namespace adminshared {
// A deck's path as the planner sees it: its category parsed and joined again.
QString deckPath(const DeckSummary& deck);
// The deck's answer language, else "English" for a deck filed under another language, else none.
std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck);
}  // namespace adminshared
