#pragma once
// One row of the in-memory library as the library and home screens show it.

#include "models/deck_draft.h"
#include "models/deck_enums.h"
#include "platform/timestamp.h"

#include <QString>
#include <QStringList>

#include <optional>

struct DeckLibraryItem {
    QString title{};
    qint64 cards = 0;  // the draft's displayCardCount, 0 without a draft
    QString dueLabel{};
    double progress = 0.0;  // share of the deck's cards reviewed, 0 to 1
    QStringList tags{};
    QString status{};  // one word such as "Review", "Scheduled" or "Empty"
    Timestamp createdAt{};
    DeckVisibility visibility = DeckVisibility::Private;
    std::optional<QString> ownerId{};
    std::optional<QString> sourceDeckId{};
    std::optional<double> ratingAverage{};
    std::optional<qint64> ratingCount{};
    std::optional<BilingualReviewMode> bilingualMode{};  // set only for decks whose cards are mirrored
    std::optional<DeckDraft> draft{};
    std::optional<QString> remoteId{};

    // The fields copyWith may change; a field left unset keeps the row's value.
    struct Changes {
        std::optional<qint64> cards{};
        std::optional<QString> dueLabel{};
        std::optional<double> progress{};
        std::optional<QStringList> tags{};
        std::optional<QString> status{};
        std::optional<DeckVisibility> visibility{};
        std::optional<QString> ownerId{};
        std::optional<QString> sourceDeckId{};
        std::optional<double> ratingAverage{};
        std::optional<qint64> ratingCount{};
        std::optional<BilingualReviewMode> bilingualMode{};
        std::optional<DeckDraft> draft{};
        std::optional<QString> remoteId{};
    };

    // A new row with the given changes; it never clears a field, and title and createdAt always
    // stay. Call as item.copyWith({.cards = 4, .status = QStringLiteral("Review")}).
    DeckLibraryItem copyWith(Changes changes) const;

    friend bool operator==(const DeckLibraryItem&, const DeckLibraryItem&) = default;
};
