#pragma once
// How far a catalogue deck download has come, counted in media files and in estimated bytes.

#include <QtGlobal>

#include <optional>

struct DeckDownloadProgress {
    qint64 completed = 0;  // media files fetched (cards read, for a deck without media)
    qint64 total = 0;      // media files to fetch (card rows, for a deck without media)
    qint64 receivedBytes = 0;
    std::optional<qint64> totalBytes{};  // the deck's recorded size estimate

    // By bytes when the deck records a size above 0, else by files. Not clamped: the byte count
    // is an estimate and may pass the recorded size.
    double progress() const {
        if (totalBytes && *totalBytes > 0) return double(receivedBytes) / double(*totalBytes);
        if (total != 0) return double(completed) / double(total);
        return 0.0;
    }

    friend bool operator==(const DeckDownloadProgress&, const DeckDownloadProgress&) = default;
};
