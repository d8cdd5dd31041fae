#pragma once
// Three thin clients of the backend around one catalogue deck: the signed-in user's 1-to-5 rating
// and a deck's rating summary, reports about a deck (filed by users, listed for the admin
// console), and sharing a deck with another user by e-mail through the "share-deck" function.
// Backend failures reach the caller unchanged; the fixed messages below are thrown as
// std::runtime_error. None of them checks the backend configuration: callers make them only
// when a backend client exists.

#include "models/deck_feedback.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class SupabaseClient;

class DeckRatingService {
public:
    explicit DeckRatingService(SupabaseClient& client);

    // Stores the user's rating (one row per user and deck) and answers the deck's new summary.
    // "Rating must be between 1 and 5." or "Sign in to rate decks." before any request.
    QCoro::Task<DeckRatingSummary> setRating(QString deckId, int rating);
    // The deck's summary, with the signed-in user's own rating when someone is signed in. Fails
    // when the deck has no row.
    QCoro::Task<DeckRatingSummary> fetchSummary(QString deckId);

private:
    QPointer<SupabaseClient> m_client;
};

class DeckReportService {
public:
    static constexpr int kListLimit = 20;

    explicit DeckReportService(SupabaseClient& client);

    // "Sign in to report decks." when nobody is signed in; details none are written as null.
    QCoro::Task<> submitReport(QString deckId, std::optional<QString> details, QString reason);
    // The newest reports first, at most 20, each with its deck's topic.
    QCoro::Task<QList<DeckReportEntry>> fetchReports();

private:
    QPointer<SupabaseClient> m_client;
};

class DeckShareService {
public:
    explicit DeckShareService(SupabaseClient& client);

    // "Provide an email to share with." for a blank address, before any request; the function's
    // own "error" text when it refuses.
    QCoro::Task<> shareDeck(QString deckId, QString email);

private:
    QPointer<SupabaseClient> m_client;
};

// The signed-in user's id on `client`'s session; empty when nobody is signed in.
QString signedInUserId(SupabaseClient* client);
