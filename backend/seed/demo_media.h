#pragma once
// The demo catalogue's media, drawn and synthesised at seed time so that no binary files are
// shipped and nothing is downloaded. Each picture is derived from its texts alone, so seeding
// again gives the same bytes.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

namespace seed {

// Loads the font the pictures are lettered with; false when it cannot be loaded (a system font
// is used then).
bool loadFont(const QString& path);

// A card picture: a coloured tile with the card's answer lettered large and a few shapes.
QImage cardImage(const QString& answer, const QString& deckId);
// A category cover: a round badge with the category's initials and a ring of symbols on a
// transparent background.
QImage coverImage(const QString& displayName, const QString& key);
// A deck preview: the first four card pictures in a 2 x 2 grid (the tile showing it names the deck).
QImage previewImage(const QList<QImage>& cards);

QByteArray png(const QImage& image);
// A short 16-bit mono WAV: one tone per syllable-ish chunk of the text, rising and falling.
QByteArray speechLikeWav(const QString& text);

}  // namespace seed
