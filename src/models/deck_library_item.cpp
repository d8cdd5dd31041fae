#include "models/deck_library_item.h"

namespace {

template <typename T>
void take(T& field, std::optional<T>& change) {
    if (change) field = std::move(*change);
}

template <typename T>
void take(std::optional<T>& field, std::optional<T>& change) {
    if (change) field = std::move(change);
}

}  // namespace

DeckLibraryItem DeckLibraryItem::copyWith(Changes changes) const {
    DeckLibraryItem item = *this;
    take(item.cards, changes.cards);
    take(item.dueLabel, changes.dueLabel);
    take(item.progress, changes.progress);
    take(item.tags, changes.tags);
    take(item.status, changes.status);
    take(item.visibility, changes.visibility);
    take(item.ownerId, changes.ownerId);
    take(item.sourceDeckId, changes.sourceDeckId);
    take(item.ratingAverage, changes.ratingAverage);
    take(item.ratingCount, changes.ratingCount);
    take(item.bilingualMode, changes.bilingualMode);
    take(item.draft, changes.draft);
    take(item.remoteId, changes.remoteId);
    return item;
}
