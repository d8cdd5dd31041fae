#pragma once
// One entry of the local library file.

#include "models/deck_draft.h"
#include "models/deck_enums.h"
#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QString>
#include <QStringList>

#include <optional>

struct StoredDeck {
    QString title{};  // never empty
    Timestamp createdAt{};
    QStringList tags{};
    // The entry-level catalogue facts: when set they win over the same facts inside the draft.
    std::optional<QString> remoteId{};
    std::optional<DeckVisibility> visibility{};
    std::optional<QString> ownerId{};
    std::optional<QString> sourceDeckId{};
    std::optional<double> ratingAverage{};
    std::optional<qint64> ratingCount{};
    std::optional<BilingualReviewMode> bilingualMode{};
    // None when the entry's deck did not read back; such an entry stays in the library.
    std::optional<DeckDraft> draft{};

    Json toJson() const;
    // Needs an object with a non-empty "title" and a parseable "created_at"; a draft that does not
    // read leaves the entry without one.
    static std::optional<StoredDeck> fromJson(const Json& value);

    friend bool operator==(const StoredDeck&, const StoredDeck&) = default;
};
