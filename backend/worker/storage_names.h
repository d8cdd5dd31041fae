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

}  // namespace storagenames
