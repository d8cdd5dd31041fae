#pragma once
// Adding cards to a library deck: the settings of one run, the generation request they make, the
// backend job's payload, where the run goes (this machine or the backend worker), and the amounts
// and texts of the "Add cards" dialog and its cost summary.

#include "models/backend_settings.h"
#include "models/deck_draft.h"
#include "models/deck_request.h"
#include "models/user_role.h"
#include "platform/json_fwd.h"
#include "services/open_ai_cost_estimator.h"

#include <QString>

#include <optional>

namespace expansion {

struct ExpansionConfig {
    qint64 cardCount = 0;
    bool generateImages = false;
    bool generateAudio = false;
    bool batchMode = false;
    qint64 gridSize = 5;
    std::optional<QString> imageStyle;

    friend bool operator==(const ExpansionConfig&, const ExpansionConfig&) = default;
};

// The configured generator defaults: 12 cards, images and audio on, no batch mode, grid 5 with
// the built-in values.
ExpansionConfig envExpansionConfig(const std::optional<QString>& imageStyle,
                                   std::optional<qint64> cardCountOverride = std::nullopt);
// "Quick generate": the deck's saved settings for an owner who has them, else the defaults.
ExpansionConfig quickConfig(const DeckDraft& deck, bool owner);

// The request that adds `config` to `deck`; audio only when the backend has not switched it off.
DeckRequest expansionRequest(const DeckDraft& deck, const ExpansionConfig& config, bool audioDisabled);

// The `request` object of the backend job.
Json expansionPayload(const QString& deckId, const DeckRequest& request, const OpenAiCostEstimate& estimate);

// Whether this user may generate on the backend, given that the backend is configured and the
// user is signed in (`signedIn`).
bool backendAllowed(bool signedIn, const BackendSettings& settings, std::optional<UserRole> effectiveRole,
                    bool userAllowed);

enum class Route { Local, Backend, PublicNeedsBackend };
Route chooseRoute(bool backendAllowed, DeckVisibility visibility, bool prefersBackend);
inline const QString kPublicNeedsBackend = QStringLiteral("Public decks expand via the cloud backend. Enable it in Settings.");

// ---- the "Add cards" dialog ---------------------------------------------------------------------

struct DialogValues {
    bool generateImages = false;
    bool generateAudio = false;
    bool batchMode = false;
    int gridSize = 5;
    double cardCount = 12;
    double batchCount = 1;
    QString imageStyle;

    qint64 wholeCards() const;
    qint64 wholeBatches() const;
    qint64 total() const;
    QString sliderLabel() const;
    // "Generate": what the dialog answers.
    ExpansionConfig result(const DeckDraft& deck) const;
    DeckRequest estimateRequest(const DeckDraft& deck) const;
};
DialogValues initialDialogValues(const DeckDraft& deck, bool owner);

// The lines of the cost summary panel.
struct CostSummaryText {
    QString title;
    QString amount;
    QString tokensLine;
    QString partsLine;   // empty when the cost is not shown
    QString detailLine;  // empty when the cost is not shown
};
CostSummaryText costSummaryText(const OpenAiCostEstimate& estimate, bool imagesOn, bool showCost,
                                std::optional<qint64> available, bool unlimited);

QString insufficientTokensText(qint64 balance, qint64 needed);

}  // namespace expansion
