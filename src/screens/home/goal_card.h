#pragma once
// One study goal on the Home tab: its text with a remove button, the review button, the row of
// ready decks of the goal's feed, and below them the recommended catalogue decks and the topic
// suggestions with their "Get" and "Generate" buttons. It decides nothing but what to show; the
// tab hands it all data and answers its signals.

#include "models/deck_library_item.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"
#include "platform/async.h"
#include "services/goal_topic_advisor.h"
#include "uikit/card.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSet>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class DeckPreviewEffect;
class DeckPreviewHover;
class QPushButton;
class ShimmerBox;

// A feed deck: its preview picture (or the gradient artwork) over a strip with its topic.
class GoalDeckTile final : public Card {
    Q_OBJECT

public:
    using PreviewLoader = std::function<QCoro::Task<std::optional<QByteArray>>(DeckSummary)>;
    static constexpr int kSize = 168;

    // `preview` is asked once when the tile is made; none: the gradient artwork only.
    explicit GoalDeckTile(const DeckSummary& deck, PreviewLoader preview = {}, QWidget* parent = nullptr);
    ~GoalDeckTile() override;
    const DeckSummary& deck() const { return m_deck; }
    bool isPreviewPending() const { return m_pending; }
    bool hasPreviewImage() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static constexpr int kArtRadius = 20;

    QCoro::Task<> loadPreview(PreviewLoader preview);
    void showImage(const QImage& image);

    LifetimeToken m_lifetime;
    DeckSummary m_deck;
    DeckPreviewEffect* m_art = nullptr;
    bool m_pending = false;
};

// What a goal card shows below the feed; all of it comes from the Home tab's state.
struct GoalRecommendationsView {
    QList<DeckSummary> recommendations{};
    bool recommendationsLoading = false;
    std::optional<QString> recommendationsError{};
    std::optional<TopicAdvisorResult> suggestions{};
    bool suggestionsLoading = false;
    std::optional<QString> suggestionsError{};
    QSet<QString> linkedDeckIds{};  // "Added"
    QSet<QString> queuedTopics{};   // "Queued", exact texts
    QSet<QString> busyDeckIds{};    // a "Get" of this deck is running
    QSet<QString> busyTopics{};     // a "Generate" of this topic is running
};

class GoalCard final : public Card {
    Q_OBJECT

public:
    GoalCard(const StudyGoal& goal, const QList<DeckSummary>& feedDecks, int buffer, std::optional<DeckLibraryItem> reviewDeck,
             GoalRecommendationsView recommendations = {}, GoalDeckTile::PreviewLoader preview = {}, QWidget* parent = nullptr);

    const StudyGoal& goal() const { return m_goal; }
    QString statusText() const;
    QList<GoalDeckTile*> tiles() const;
    // The action button of a recommended deck or a suggested topic (none when not shown).
    QPushButton* getButton(const QString& deckId) const;
    QPushButton* generateButton(const QString& topic) const;

signals:
    void reviewRequested(const DeckLibraryItem& item);
    void removeRequested(const StudyGoal& goal);
    void getRequested(const StudyGoal& goal, const DeckSummary& deck);
    void generateRequested(const StudyGoal& goal, const TopicAdvisorSuggestion& suggestion);

private:
    QWidget* horizontalRow(const QString& objectName, int height, const std::function<void(QLayout*, QWidget*)>& fill);
    QWidget* pickTile(const QString& title, const QString& text, QPushButton* action, QWidget* parent);

    StudyGoal m_goal;
    int m_shown = 0;
    QHash<QString, QPushButton*> m_getButtons;
    QHash<QString, QPushButton*> m_generateButtons;
};
