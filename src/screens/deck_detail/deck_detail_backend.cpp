/*
 * Forwards the deck detail page's requests to four services built around one SupabaseClient. The
 * request methods are plain functions, not coroutines: each moves its strings into a single
 * service call and hands back that service's task, so results and errors reach whoever awaits it.
 */
#include "screens/deck_detail/deck_detail_backend.h"

#include "services/api_config.h"
#include "services/deck_feedback_services.h"
#include "services/supabase_deck_service.h"

struct SupabaseDeckDetailBackend::Services {
    // Three of the services take the client by reference, so it must not be null;
    // createIfConfigured() tests that first.
    explicit Services(SupabaseClient* client) : decks(client), ratings(*client), reports(*client), shares(*client) {}
    SupabaseDeckService decks;
    DeckRatingService ratings;
    DeckReportService reports;
    DeckShareService shares;
};

SupabaseDeckDetailBackend::SupabaseDeckDetailBackend(SupabaseClient* client) : m_services(std::make_unique<Services>(client)) {}

// Defaulted here, where Services is a complete type, because unique_ptr needs that to delete it.
SupabaseDeckDetailBackend::~SupabaseDeckDetailBackend() = default;

std::shared_ptr<DeckDetailBackend> SupabaseDeckDetailBackend::createIfConfigured(SupabaseClient* client) {
    if (!client || !ApiConfig::hasSupabase()) return nullptr;
    return std::make_shared<SupabaseDeckDetailBackend>(client);
}

// The services keep what a running request needs in shared state, so the returned tasks may outlive
// this object.
QCoro::Task<> SupabaseDeckDetailBackend::updateVisibility(QString deckId, DeckVisibility visibility) {
    return m_services->decks.updateVisibility(std::move(deckId), visibility);
}

QCoro::Task<DeckRatingSummary> SupabaseDeckDetailBackend::fetchSummary(QString deckId) {
    return m_services->ratings.fetchSummary(std::move(deckId));
}

QCoro::Task<DeckRatingSummary> SupabaseDeckDetailBackend::setRating(QString deckId, int rating) {
    return m_services->ratings.setRating(std::move(deckId), rating);
}

QCoro::Task<> SupabaseDeckDetailBackend::submitReport(QString deckId, QString reason, std::optional<QString> details) {
    // The service takes the details before the reason, the reverse of this method's own order.
    return m_services->reports.submitReport(std::move(deckId), std::move(details), std::move(reason));
}

QCoro::Task<> SupabaseDeckDetailBackend::shareDeck(QString deckId, QString email) {
    return m_services->shares.shareDeck(std::move(deckId), std::move(email));
}
