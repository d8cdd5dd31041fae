#pragma once
// A claimed job's request, read once into a value of its kind. The size check, the charge and the
// work all read that value, never the queued JSON again. Reading never fails: a request that lacks
// what its kind needs is refused by the work with the job's error, as written by the reader of the
// value.

#include "job_queue.h"

#include "models/deck_draft.h"
#include "models/deck_request.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>

// A new catalogue deck.
struct DeckGenerationJob {
    DeckRequest request;
};

// More cards for a deck that exists: the deck's own settings, with whatever the request says on top.
struct DeckExpansionJob {
    QString deckId;  // empty when the request names none
    std::optional<QString> imageStyle;
    std::optional<bool> generateImages;
    std::optional<bool> generateAudio;
    std::optional<bool> batchImageMode;
    std::optional<qint64> batchGridSize;
    std::optional<bool> mirrorCards;
    // How many: "add_cards", else what "target_total" lacks, else "card_count".
    std::optional<qint64> addCards;
    std::optional<qint64> targetTotal;
    std::optional<qint64> cardCount;

    // The cards to add to a deck that shows `deckCards` cards; 0 or less when none are asked for.
    qint64 cardsToAdd(qint64 deckCards) const;
    // The request for the new cards of `deck`.
    DeckRequest requestFor(const DeckDraft& deck, qint64 cards) const;
};

struct DeckPreviewJob {
    QString deckId;
    bool force = false;
};

struct DomainBackfillJob {
    bool missingOnly = true;
    std::optional<QString> skill;
    QString deckId;  // one deck, or (empty) a page of decks
    std::optional<QString> language;
    qint64 limit = 100;
};

struct GrammarAuditJob {
    std::optional<QString> language;
    qint64 limit = 100;
};

struct MasterCategorySyncJob {
    qint64 limit = 100;
};

struct MasterDomainApplyJob {
    // From domain → to domain, in the request's order; none when the request has no mapping.
    std::optional<QList<std::pair<QString, std::optional<QString>>>> mapping;
};

struct MasterLanguageBackfillJob {
    QStringList targets;
    qint64 limit = 200;
    bool generateAudio = false;
    bool seedMissingMasters = false;
};

struct MasterLanguageRegenerateJob {
    QStringList targets;
    qint64 limit = 200;
    bool generateAudio = false;
    bool includeGrammar = false;
    bool autoOverride = false;
};

// A kind this worker does not work (its name as queued, shortened).
struct UnknownJob {
    QString kind;
};

using JobRequest = std::variant<DeckGenerationJob, DeckExpansionJob, DeckPreviewJob, DomainBackfillJob, GrammarAuditJob,
                                MasterCategorySyncJob, MasterDomainApplyJob, MasterLanguageBackfillJob,
                                MasterLanguageRegenerateJob, UnknownJob>;

namespace jobrequests {

// The job's request as its kind reads it ("" is deck generation, or an expansion when the job
// names a deck or asks to add cards).
JobRequest read(const ClaimedJob& job);
// A deck-generation request object as queued (absent and null alike).
DeckRequest deckRequest(const Json& request);
// An expansion asks to add cards to a deck that exists.
bool isExpansion(const ClaimedJob& job);
// The target languages of a master language job: a list, or text split at commas and line
// breaks; trimmed, blanks dropped, each language once (the first spelling kept).
QStringList languageTargets(const Json& value);
// A catalogue deck's own generation settings as a request for more of its kind.
DeckRequest fromDeck(const DeckDraft& deck);
// Booleans of a queued request: JSON booleans, numbers (non-zero) and the usual words.
std::optional<bool> flag(const Json& request, const char* key);

}  // namespace jobrequests
