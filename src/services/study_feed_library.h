#pragma once
// What a study-feed pass needs of the local library it fills: the decks, adding catalogue decks,
// replacing a deck's cards and following a queued backend job. AppState implements it.

#include "models/deck_draft.h"
#include "models/deck_library_item.h"
#include "models/generation_progress.h"
#include "platform/async.h"

#include <QList>
#include <QString>

#include <optional>

class StudyFeedLibrary {
public:
    virtual ~StudyFeedLibrary() = default;

    // Alive while the library is: a pass checks it after every request it awaited and stops once
    // the library is gone.
    virtual LifetimeToken::Guard libraryGuard() const = 0;

    // A copy of the library, newest first.
    virtual QList<DeckLibraryItem> decks() const = 0;
    // The number of decks added; decks already in the library are skipped.
    virtual int addRemoteDecks(const QList<DeckDraft>& drafts, bool asCopy,
                               const std::optional<QString>& sourceDeckIdOverride) = 0;
    virtual void updateDeck(const DeckLibraryItem& item, const DeckDraft& draft) = 0;
    virtual void trackRemoteJob(const QString& jobId, const QString& label,
                                const std::optional<GenerationProgress>& progress) = 0;
};
