/*
 * Decodes the whole image once, then copies out and PNG-encodes one tile after another. A failed
 * encode throws, so the caller gets the full list or none of it.
 */
#include "services/image_grid_splitter.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <stdexcept>

namespace {

QByteArray encodePng(const QImage& tile) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(tile)) throw std::runtime_error("Failed to encode batch image tile.");
    return out;
}

}  // namespace

QList<QByteArray> splitImageGrid(const QByteArray& imageBytes, int columns, int rows) {
    if (columns < 1 || rows < 1) throw std::invalid_argument("Batch image grid needs at least one row and column.");
    const QImage image = QImage::fromData(imageBytes);
    if (image.isNull()) throw std::runtime_error("Failed to decode batch image grid.");

    // 64-bit sizes keep products such as height * (r + 1) from overflowing int.
    const qint64 width = image.width();
    const qint64 height = image.height();
    // A tile of zero pixels cannot be encoded; refuse rather than hand back empty "PNG" bytes.
    if (width < columns || height < rows) throw std::invalid_argument("Batch image grid is smaller than its tile count.");

    QList<QByteArray> tiles;
    tiles.reserve(qsizetype(columns) * rows);
    for (qint64 r = 0; r < rows; ++r) {
        // Both edges use the same formula, so one row's y1 is the next row's y0. Height 100 in 3
        // rows gives edges 0, 33, 66, 100, hence tiles 33, 33 and 34 high.
        const qint64 y0 = height * r / rows;
        const qint64 y1 = height * (r + 1) / rows;
        for (qint64 c = 0; c < columns; ++c) {
            const qint64 x0 = width * c / columns;
            const qint64 x1 = width * (c + 1) / columns;
            tiles.append(encodePng(image.copy(int(x0), int(y0), int(x1 - x0), int(y1 - y0))));
        }
    }
    return tiles;
}
