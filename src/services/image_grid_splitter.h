#pragma once
// Cuts one generated grid image into per-card tiles. Runs synchronously on the calling thread:
// a 10x10 grid means 100 PNG encodings without yielding.

#include <QByteArray>
#include <QList>

// Decodes `imageBytes` (any format the image codec recognises) and returns columns x rows PNG
// tiles in row-major order (left to right, top to bottom). Tile edges are floor(W*c/columns) and
// floor(H*r/rows), so the tiles cover the image exactly and differ in size by at most one pixel.
// Throws std::runtime_error "Failed to decode batch image grid." when the bytes are not an image,
// and std::invalid_argument for a grid below 1x1 or an image with fewer pixels than tiles per side.
QList<QByteArray> splitImageGrid(const QByteArray& imageBytes, int columns, int rows);
