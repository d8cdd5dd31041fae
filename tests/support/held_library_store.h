#pragma once
// A stored library whose read ends when the test opens the gate (a big file being read): screens
// shown before the read ends, and what they show once it does.

#include "platform/async.h"
#include "services/deck_library_store.h"

#include <memory>

class HeldLibraryStore final : public DeckLibraryStore {
public:
    using DeckLibraryStore::DeckLibraryStore;
    std::shared_ptr<Promise<bool>> gate = std::make_shared<Promise<bool>>();
    QList<StoredDeck> stored;

    QCoro::Task<QList<StoredDeck>> load() override {
        const auto held = gate;
        co_await held->future();
        co_return QList<StoredDeck>(stored);
    }
};
