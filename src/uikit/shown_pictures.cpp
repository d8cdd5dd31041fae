#include "uikit/shown_pictures.h"

void ShownPictures::remember(const QString& key, const QImage& image) {
    if (m_pictures.size() >= kLimit && !m_pictures.contains(key)) m_pictures.clear();
    m_pictures.insert(key, image);
}
