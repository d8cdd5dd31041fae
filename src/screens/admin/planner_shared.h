#pragma once
// What the planner, the run-progress queue and the executor need of the catalogue tools and the
// topic plan: the topic entry record, the lookup key, category matching and the language of a
// category path.

#include "models/deck_draft.h"
#include "models/deck_summary.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// One planned topic with its settings overrides (none: the run's default).
struct TopicPlanEntry {
    QString topic;
    QString category;  // may be empty: the category base stands in
    bool hasExplicitCategory = false;
    std::optional<QString> presetId;
    std::optional<QString> styleId;
    std::optional<qint64> cardCount;
    std::optional<qint64> batchGridSize;
    std::optional<qint64> batchCount;
    std::optional<bool> batchMode;
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<QString> difficulty;

    friend bool operator==(const TopicPlanEntry&, const TopicPlanEntry&) = default;
};

namespace adminshared {
// The normalised path and the topic, both trimmed and lower-cased, joined by "::"; the topic
// alone when the path is empty. Catalogue decks and planned topics are compared by this key.
QString lookupKey(const QString& categoryPath, const QString& topic);
// A deck's path as the planner sees it: its category parsed and joined again.
QString deckPath(const DeckSummary& deck);
// Whole-segment prefix test, segments trimmed and lower-cased; an empty target matches all.
bool categoryMatches(const QString& deckPath, const QString& targetPath);
// The catalogue decks under `path` (or exactly at it), with the given topic when one is given;
// without a topic and without a match, the last segment is tried as the topic under its parent.
QList<DeckSummary> matchCatalogDecks(const QList<DeckSummary>& decks, const QString& path, bool includeSubcategories,
                                     const std::optional<QString>& topic);
std::optional<QString> languageFromCategory(const QString& categoryPath);
bool isDefaultLanguage(const QString& language);
// The deck's answer language, else "English" for a deck filed under another language, else none.
std::optional<QString> resolveDeckAnswerLanguage(const DeckDraft& deck);
}  // namespace adminshared
