#pragma once
// What the deck detail page asks of the backend about the catalogue copy of its deck: visibility,
// the rating summary and the user's rating, reports and shares. The application uses
// SupabaseDeckDetailBackend, made only when the backend is configured; tests hand in a fake.

#include "models/deck_enums.h"
#include "models/deck_feedback.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class SupabaseClient;

class DeckDetailBackend {
public:
    virtual ~DeckDetailBackend() = default;

    virtual QCoro::Task<> updateVisibility(QString deckId, DeckVisibility visibility) = 0;
    virtual QCoro::Task<DeckRatingSummary> fetchSummary(QString deckId) = 0;
    virtual QCoro::Task<DeckRatingSummary> setRating(QString deckId, int rating) = 0;
    virtual QCoro::Task<> submitReport(QString deckId, QString reason, std::optional<QString> details) = 0;
    virtual QCoro::Task<> shareDeck(QString deckId, QString email) = 0;
};

class SupabaseDeckDetailBackend final : public DeckDetailBackend {
public:
    explicit SupabaseDeckDetailBackend(SupabaseClient* client);
    ~SupabaseDeckDetailBackend() override;

    // None when the backend is not configured or there is no client.
    static std::shared_ptr<DeckDetailBackend> createIfConfigured(SupabaseClient* client);

    QCoro::Task<> updateVisibility(QString deckId, DeckVisibility visibility) override;
    QCoro::Task<DeckRatingSummary> fetchSummary(QString deckId) override;
    QCoro::Task<DeckRatingSummary> setRating(QString deckId, int rating) override;
    QCoro::Task<> submitReport(QString deckId, QString reason, std::optional<QString> details) override;
    QCoro::Task<> shareDeck(QString deckId, QString email) override;

private:
    struct Services;
    std::unique_ptr<Services> m_services;
};
