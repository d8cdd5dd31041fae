#pragma once
// The decisions of one study feed pass, apart from the requests that carry them out: which
// search results become links, which are ready, which to download, which ready links drop back
// to queued, which library decks have grown, which request a goal queues, whether the balance
// covers it and whether the worker is started. Everything here is pure.

#include "models/backend_settings.h"
#include "models/deck_draft.h"
#include "models/deck_library_item.h"
#include "models/deck_request.h"
#include "models/deck_summary.h"
#include "models/generation_job.h"
#include "models/study_goal.h"
#include "platform/timestamp.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

struct StudyLanguagePair {
    QString language = QStringLiteral("French");              // the language being learned
    QString answerLanguage = QStringLiteral("English");       // the learner's own

    friend bool operator==(const StudyLanguagePair&, const StudyLanguagePair&) = default;
};

namespace studyfeed {

// The links of a pass, by catalogue deck id (a user has at most one link per deck).
using DeckIndex = QHash<QString, StudyGoalDeck>;

inline const QString kGoalImageStyle = QStringLiteral(
    "Flat sticker illustration, clean bold shapes, soft drop shadow, bright but balanced colors, transparent "
    "background.");

// Whether a library deck holds the catalogue deck: its source deck id or its remote id is `deckId`.
bool holds(const DeckLibraryItem& item, const QString& deckId);
// The first library item that holds the catalogue deck; none when no item does.
const DeckLibraryItem* findLocalDeck(const QList<DeckLibraryItem>& library, const QString& deckId);

// The pair most library decks are written in; ties go to the pair seen first, and a library
// without any deck naming both languages gives French and English.
StudyLanguagePair inferLanguagePair(const QList<DeckLibraryItem>& library);

// The deck a goal asks the backend for under `topic`, from the generator defaults of the
// configuration; none when text generation is off by default.
std::optional<DeckRequest> buildGoalRequest(bool audioAllowed, const StudyGoal& goal, const StudyLanguagePair& pair,
                                             const QString& topic);

// Whether a balance (none: unknown, taken as 0) pays for `tokenBatches`.
bool balanceCovers(bool unlimitedTokens, std::optional<qint64> balance, qint64 tokenBatches);

// Whether the settings let the client start the worker after it queued a job (the cooldown is
// checked apart).
bool shouldAutoStartWorker(const BackendSettings& settings);

// Whether one of the user's queued or running jobs already generates a deck for `topic`: a deck
// job (no job type) whose topic is the same text, ignoring case and surrounding blanks.
bool hasOpenJobForTopic(const QList<GenerationJobUpdate>& openJobs, const QString& topic);

// A ready link for a search result, keeping the indexed link's id and creation time.
StudyGoalDeck readyLink(const std::optional<StudyGoalDeck>& indexed, const QString& userId, const QString& goalId,
                        const DeckSummary& result, Timestamp now);

// Search results not yet linked to this goal, as queued links in search order.
QList<StudyGoalDeck> newLinks(const QList<DeckSummary>& results, const QList<StudyGoalDeck>& goalLinks,
                              const QString& userId, const QString& goalId, Timestamp now);

struct ReadyPass {
    QStringList feed;                  // deck ids that fill the buffer, in search order
    QList<StudyGoalDeck> readyLinks;   // links to write as ready
};
// The results the library already holds fill the buffer first; only those whose link is not
// already ready need writing.
ReadyPass readyPass(const QList<DeckSummary>& results, const QList<DeckLibraryItem>& library, const DeckIndex& index,
                    int buffer, const QString& userId, const QString& goalId, Timestamp now);

// The results to download, in search order, so that the feed plus them reaches the buffer.
QList<DeckSummary> chooseDownloads(const QList<DeckSummary>& results, const QList<DeckLibraryItem>& library,
                                   qsizetype feedSize, int buffer);

// The goal's ready links whose deck is no longer in the feed, rewritten as queued.
QList<StudyGoalDeck> demotions(const QList<StudyGoalDeck>& goalLinks, const QStringList& feed);

// Whether the catalogue copy of a library deck has more cards than the feed knows of: the known
// count is the link's last card count, else the result's own.
bool hasGrown(const std::optional<StudyGoalDeck>& indexed, const DeckSummary& result);

// The settings a refreshed deck keeps: the library deck's (else the catalogue's) with the merged
// card count; none when neither deck has settings.
std::optional<DeckGenerationSettings> mergeUpdateSettings(const std::optional<DeckGenerationSettings>& local,
                                                          const std::optional<DeckGenerationSettings>& remote,
                                                          qint64 mergedCardCount);

// The library deck with the catalogue deck's cards it lacks appended (by card id, catalogue
// order); existing cards stay as they are. None when there is nothing new.
std::optional<DeckDraft> mergeNewCards(const DeckDraft& local, const DeckDraft& remote);

}  // namespace studyfeed
