#pragma once
// The picture a tile showed last, by key (a deck id): pages that rebuild their tiles on every
// change start a new tile from its predecessor's picture instead of a placeholder. Bounded: with
// kLimit pictures held, a picture for a new key empties it first, so a long run keeps at most
// kLimit decoded pictures whatever the number of decks seen.

#include <QHash>
#include <QImage>
#include <QString>

class ShownPictures {
public:
    static constexpr int kLimit = 96;

    // The picture kept for the key; a null image when there is none.
    QImage value(const QString& key) const { return m_pictures.value(key); }
    bool contains(const QString& key) const { return m_pictures.contains(key); }
    void remember(const QString& key, const QImage& image);
    void forget(const QString& key) { m_pictures.remove(key); }
    int size() const { return int(m_pictures.size()); }

private:
    QHash<QString, QImage> m_pictures;
};
