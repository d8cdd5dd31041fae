#pragma once
// One study goal on the Home tab: its text with a remove button, the review button, and the row of
// ready decks of the goal's feed. It decides nothing but what to show; the tab hands it all data
// and answers its signals.

#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "uikit/card.h"

#include <QList>

#include <optional>

class QPushButton;

class GoalDeckTile final : public Card {
    Q_OBJECT

public:
    static constexpr int kSize = 168;

    explicit GoalDeckTile(const DeckSummary& deck, QWidget* parent = nullptr);
    const DeckSummary& deck() const { return m_deck; }

private:
    DeckSummary m_deck;
};

class GoalCard final : public Card {
    Q_OBJECT

public:
    GoalCard(const StudyGoal& goal, const QList<DeckSummary>& feedDecks, int buffer,
             std::optional<DeckLibraryItem> reviewDeck, QWidget* parent = nullptr);

    const StudyGoal& goal() const { return m_goal; }
    QString statusText() const;
    QList<GoalDeckTile*> tiles() const;

signals:
    void reviewRequested(const DeckLibraryItem& item);
    void removeRequested(const StudyGoal& goal);

private:
    StudyGoal m_goal;
    int m_shown = 0;
};
