#pragma once
// The studio's decisions, kept apart from its widgets so they can be checked with tables: which
// generator switches are in force, what the form must hold, the deck request it builds, where
// the deck is generated (this machine or the backend worker) and the texts it shows.

#include "models/auth_user.h"
#include "models/backend_settings.h"
#include "models/deck_request.h"
#include "models/generation_progress.h"
#include "models/user_role.h"
#include "platform/json_fwd.h"
#include "services/studio_deck_type.h"

#include <QString>
#include <QStringList>

#include <optional>

struct OpenAiCostEstimate;

namespace studio {

inline const QString kImageStyle = QStringLiteral(
    "Flat sticker illustration, clean bold shapes, soft drop shadow, bright but balanced colors, transparent background.");
inline const QString kStyleId = QStringLiteral("flat-sticker");
inline const QString kDifficulty = QStringLiteral("Beginner");
inline const QString kAnalyticsScreen = QStringLiteral("Studio");
inline const QString kQueuedMessage = QStringLiteral("Queued on the cloud backend.");
inline const QString kSignInToSync = QStringLiteral("Sign in to sync this deck to Browse.");
inline const QString kSyncFailed = QStringLiteral("Cloud sync failed. Deck saved locally.");
inline const QString kNoSession = QStringLiteral("User session not available.");
inline const QString kTextRequired = QStringLiteral("Text generation must be enabled to build a deck.");
constexpr int kCardCount = 12;
constexpr int kCompactBelow = 980;

// The owner's view: the effective role (the override while an owner looks as another role, else
// the signed-in user's, else free) is owner.
bool isOwnerView(const std::optional<UserRole>& roleOverride, const std::optional<AuthUser>& user);

// What the owner chose on the panel; others get the configuration's defaults.
struct SwitchChoice {
    bool ownerView = false;
    bool text = true;
    bool images = true;
    bool audio = true;
};

struct Switches {
    bool text = true;
    bool images = true;
    bool audio = true;
    bool gridMode = false;
    qint64 gridSize = 5;
};

// The switches a request is built with. The backend's audio switch wins over every choice.
Switches effectiveSwitches(const SwitchChoice& choice, const BackendSettings& settings);
// The three generator values with the configured grid mode (images only) and grid size.
Switches switchesFor(bool text, bool images, bool audio);

// The form's texts as typed (trimmed here).
struct Form {
    StudioDeckType deckType = StudioDeckType::bilingual;
    QString topic;
    QString learningLanguage;
    QString nativeLanguage;

    Form trimmed() const;
};

// The error line for a form that cannot be generated, none when it can.
std::optional<QString> validationError(const Form& form);

// The request for a (trimmed) form. The panel's estimate is made without a category.
DeckRequest buildRequest(const Form& form, const Switches& switches, bool withCategory = true);

// The first progress of a local run: drafting the cards, step 1 of 2 plus one step each for
// images and audio.
GenerationProgress startingProgress(const DeckRequest& request);

// The learning-language text after the deck type changed to `type`, or none to keep it: a term
// deck takes the native language; a bilingual deck whose learning language is empty or the same
// as the native one goes back to "French".
std::optional<QString> learningLanguageAfterTypeChange(StudioDeckType type, const QString& learningLanguage,
                                                       const QString& nativeLanguage);

// Whether the studio queues its deck for the backend worker instead of generating it here.
struct BackendChoice {
    bool backendConfigured = false;
    std::optional<AuthUser> user;
    std::optional<UserRole> roleOverride;
    BackendSettings settings;
};
bool usesBackend(const BackendChoice& choice);

// The generation job's request object, keys in the order the worker reads them.
Json backendPayload(const DeckRequest& request, const OpenAiCostEstimate& estimate);

QString missingProvidersText(const QStringList& missing);
QString insufficientTokensText(qint64 balance, qint64 batches);
// "∞" with unlimited tokens, "—" without a balance, else the balance.
QString availableText(bool unlimited, const std::optional<qint64>& balance);
QString tokenChipText(const QString& estimate, const QString& available);

// Analytics properties, in the order the events carry them.
Json startedProperties(const DeckRequest& request, StudioDeckType type);
Json completedProperties(const DeckRequest& request, StudioDeckType type, qint64 displayCardCount);
Json failedProperties(const DeckRequest& request, StudioDeckType type, const QString& error);

}  // namespace studio
