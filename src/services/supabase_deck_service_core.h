#pragma once
// What the catalogue operations share while they run: the client, the schema flags and the
// job service that queues previews. Held through a shared pointer by every running operation,
// so an operation may outlive the SupabaseDeckService that started it.

#include "models/deck_summary.h"
#include "services/generation_job_service.h"
#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QPointer>

#include <concepts>
#include <memory>
#include <utility>

struct DeckCatalogueCore {
    explicit DeckCatalogueCore(SupabaseClient* backend) : client(backend), jobs(backend) {}

    QPointer<SupabaseClient> client;
    GenerationJobService jobs;
    DeckSchemaSupport support{};

    // Throws "Missing Supabase configuration." unless the backend is configured and a client held.
    SupabaseClient& configured() const;
    std::optional<QString> currentUserId() const;

    QString decksTable() const;
    QString cardsTable() const;

    // Runs `action(snapshot)`; a PostgREST error naming an optional column the snapshot counted
    // as present turns that flag off and runs the whole action again with a fresh snapshot (also
    // when another operation, failing on the same column, turned it off meanwhile). The caller keeps
    // `action` alive until the task ends (a named local of the awaiting coroutine): GCC 12 may
    // destroy a lambda passed by value into a coroutine twice.
    template <typename Action>
    static auto runWithSchemaRetry(std::shared_ptr<DeckCatalogueCore> core, const Action& action)
        -> decltype(action(std::declval<DeckSchemaSupport>())) {
        for (;;) {
            const DeckSchemaSupport snapshot = core->support;
            try {
                co_return co_await action(snapshot);
            } catch (const PostgrestError& error) {
                DeckSchemaSupport next = snapshot;
                if (!SupabaseDeckService::disableMissingColumn(next, error.message())) throw;
                core->support = core->support.both(next);
            }
        }
    }
};

// The media listing and removal of a deck's cards, shared by sync and delete.
QCoro::Task<QList<SupabaseDeckService::RemoteCardMeta>> deckCatalogueFetchCardMeta(std::shared_ptr<DeckCatalogueCore> core,
                                                                                   QString deckId);
QCoro::Task<> deckCatalogueDeleteCardAssets(std::shared_ptr<DeckCatalogueCore> core,
                                            QList<SupabaseDeckService::RemoteCardMeta> cards);
// Updates the decks row `deckId`; a row the access rules hide or protect (no row changed) is a
// failure that says so.
QCoro::Task<> deckCatalogueUpdateDeckRow(std::shared_ptr<DeckCatalogueCore> core, QString deckId, Json values);
