#pragma once
// Names of the files the worker writes for a deck, made from the deck's id. A name is one-to-one
// with the id and stays in its folder: every character is kept, those that could mean something
// to a path or a URL written out as bytes.

#include <QString>

namespace storagenames {

// The id as one path segment: letters, digits and "-" as they are, every other UTF-8 byte as
// "_" and two upper-case hex digits (so "_" itself is "_5F"). Distinct ids give distinct segments.
QString segment(const QString& id);

// The deck's preview picture in the images bucket.
QString previewPath(const QString& deckId);

// A card's picture and speech as uploaded under a job's claim: the client's names for the card,
// with the claim's token after its id, so the files of two claims never share a name. Without a
// token, the client's names themselves.
QString cardImagePath(const QString& deckId, const QString& cardId, const QString& claimToken);
QString cardAudioPath(const QString& deckId, const QString& cardId, const QString& claimToken);

}  // namespace storagenames
