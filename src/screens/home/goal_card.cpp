#include "screens/home/goal_card.h"

#include "models/home_rules.h"
#include "screens/section_card.h"
#include "shell/tone_label.h"
#include "theme/app_theme.h"
#include "uikit/shadow.h"
#include "widgets/deck_preview_effects.h"
#include "widgets/deck_preview_styles.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

const TextTheme& type() {
    static const AppTheme theme = AppTheme::light();
    return theme.text();
}

}  // namespace

GoalDeckTile::GoalDeckTile(const DeckSummary& deck, QWidget* parent) : Card(parent), m_deck(deck) {
    setObjectName(QStringLiteral("home.deckTile"));
    setRadius(20);
    setBorder(true);
    setShadow(BoxShadow{QColor(0, 0, 0, 13), QPointF(0, 6), 12, 0});
    setFixedSize(kSize, kSize);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* art = new DeckPreviewEffect(DeckPreviewEffectStyle::glowShimmer,
                                      deckPreviewGradient(AppPaletteContext::palette(this), deck.deckId), nullptr, 20, this);
    art->setObjectName(QStringLiteral("home.deckArt"));
    v->addWidget(art, 1);
    auto* strip = new QWidget(this);
    auto* s = new QHBoxLayout(strip);
    s->setContentsMargins(10, 8, 10, 8);
    auto* topic = new ToneLabel(deck.topic, type().bodyMedium.withWeight(600), &AppPalette::ink, 1.0, strip);
    topic->setObjectName(QStringLiteral("home.deckTopic"));
    topic->setElided(true);
    s->addWidget(topic);
    v->addWidget(strip);
}

GoalCard::GoalCard(const StudyGoal& goal, const QList<DeckSummary>& feedDecks, int buffer,
                   std::optional<DeckLibraryItem> reviewDeck, QWidget* parent)
    : Card(parent), m_goal(goal), m_shown(home_rules::shownFeedCount(int(feedDecks.size()), buffer)) {
    setObjectName(QStringLiteral("home.goalCard"));
    setRadius(22);
    setBorder(true);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(18, 18, 18, 18);
    v->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    auto* title = new ToneLabel(goal.goalText, type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, this);
    title->setObjectName(QStringLiteral("home.goalTitle"));
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    auto* remove = themedButton(QString(), ButtonVariant::kText, QStringLiteral("home.removeGoal"), QStringLiteral("close"), this);
    remove->setToolTip(QStringLiteral("Remove goal"));
    connect(remove, &QPushButton::clicked, this, [this] { emit removeRequested(m_goal); });
    titleRow->addWidget(remove, 0, Qt::AlignTop);
    v->addLayout(titleRow);
    v->addSpacing(4);

    auto* statusRow = new QHBoxLayout;
    auto* status = new ToneLabel(statusText(), type().bodySmall, &AppPalette::ink, 0.6, this);
    status->setObjectName(QStringLiteral("home.goalStatus"));
    statusRow->addWidget(status, 1);
    QPushButton* review = nullptr;
    if (reviewDeck) {
        review = themedButton(QStringLiteral("Review now"), ButtonVariant::kFilled, QStringLiteral("home.review"),
                              QStringLiteral("play_arrow"), this);
        connect(review, &QPushButton::clicked, this, [this, item = *reviewDeck] { emit reviewRequested(item); });
    } else {
        review = themedButton(QStringLiteral("Review soon"), ButtonVariant::kOutlined, QStringLiteral("home.review"),
                              QStringLiteral("timer"), this);
        review->setEnabled(false);
    }
    statusRow->addWidget(review);
    v->addLayout(statusRow);
    v->addSpacing(12);

    if (m_shown == 0) {
        auto* searching = new ToneLabel(QStringLiteral("Searching for decks. If none exist, the backend will generate new ones."),
                                        type().bodySmall, &AppPalette::ink, 0.6, this);
        searching->setObjectName(QStringLiteral("home.searching"));
        searching->setWordWrap(true);
        v->addWidget(searching);
        return;
    }
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("home.feed"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* row = new QWidget;
    row->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    for (int i = 0; i < m_shown; ++i) h->addWidget(new GoalDeckTile(feedDecks.at(i), row));
    h->addStretch(1);
    scroller->setWidget(row);
    scroller->setFixedHeight(GoalDeckTile::kSize + 14);  // room for the horizontal bar
    v->addWidget(scroller);
}

QString GoalCard::statusText() const { return QStringLiteral("Ready %1").arg(m_shown); }

QList<GoalDeckTile*> GoalCard::tiles() const { return findChildren<GoalDeckTile*>(); }
