#include "app/shell_services.h"

#include "services/supabase_deck_service.h"
#include "supabase/supabase_client.h"

#include <QPointer>

HomeShell::Services shellServices(SupabaseClient* client) {
    HomeShell::Services services;
    if (!client) return services;
    // A fresh catalogue service for each refresh; the fetch keeps what it needs while it runs.
    services.fetchDeckById = [backend = QPointer<SupabaseClient>(client)](QString deckId) -> QCoro::Task<DeckDraft> {
        SupabaseDeckService catalogue(backend.data());
        co_return co_await catalogue.fetchDeckById(std::move(deckId));
    };
    return services;
}
