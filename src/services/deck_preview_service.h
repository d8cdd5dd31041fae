#pragma once
// Deck preview images. Previews are made on the backend, never here: for a deck without one the
// service queues a "deck_preview" generation job (at most once per deck every five minutes), and
// the backend stores the image in the images bucket and a previews row pointing at it. The
// service finds a deck's preview through that row, downloads the image once, keeps it in memory
// and on disk (LocalImageCache), and shares one image between the decks of one master.
//
// A deck found without a row is remembered as missing: later loads answer nothing without asking
// the backend again, until invalidate() (its preview job completed) or forgetMissing() (a screen's
// new visit, five minutes or more after the answer). A grid that builds a tile again, or is put
// away and shown again, therefore costs no request, however many tiles it holds. The backend keeps one open preview job per deck and answers a second one "already
// queued" (23505); the service counts that as queued. Every request it sends waits for a permit
// of the client's background lane, so pictures never hold all of the client's connections.
//
// Loaders answer nothing instead of failing, except that a failure of the disk cache to locate
// or create its folder reaches them. Without a backend client every load answers nothing.

#include "models/deck_preview.h"
#include "models/deck_summary.h"
#include "platform/timestamp.h"
#include "services/shared_loads.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class Clock;
class GenerationJobService;
class LocalImageCache;
class SupabaseClient;

class DeckPreviewService {
public:
    // A deck gets at most one queued preview job in this time.
    static constexpr qint64 kQueueIntervalMicros = 300'000'000;

    // The service of the process, created on first use.
    static DeckPreviewService& instance();
    // Drops the service of the process; the next instance() starts afresh (tests).
    static void resetInstance();

    DeckPreviewService();
    ~DeckPreviewService();
    DeckPreviewService(const DeckPreviewService&) = delete;
    DeckPreviewService& operator=(const DeckPreviewService&) = delete;

    // The backend client (with a job queue on it); start-up hands it over when the backend is
    // configured. None: every operation behaves as without a backend.
    void setClient(SupabaseClient* client);
    // Tests: another disk cache (none: LocalImageCache::instance()) and the wall clock that
    // times the queueing (none: the system clock).
    void setImageCache(LocalImageCache* cache);
    void setClock(const Clock* clock);

    // The deck's preview image. With `allowGenerate`, a deck without a preview row gets a
    // preview job queued (throttled per deck); the answer is still nothing then.
    QCoro::Task<std::optional<QByteArray>> loadPreviewBytes(DeckSummary deck, bool allowGenerate = false);
    // Whether the deck has a preview row; never queues a job.
    QCoro::Task<bool> ensurePreviewMeta(DeckSummary deck);
    // Forgets everything held for the deck (row, image, master link, queue time) in memory and
    // on disk, so that the next load fetches the row and the image again.
    void invalidate(const QString& deckId);
    // Forgets that the deck had no preview row, so that the next load asks the backend again,
    // once that answer is a queue interval old (its preview job has had time to be made; a deck
    // whose job completes is invalidated at once). True when the deck is no longer marked.
    bool forgetMissing(const QString& deckId);
    bool isKnownMissing(const QString& deckId) const { return m_missing.contains(deckId); }

    // The deck's master id trimmed; none when absent or blank.
    static std::optional<QString> masterKeyOf(const DeckSummary& deck);

private:
    QCoro::Task<std::optional<QByteArray>> loadImage(QString deckId, QString masterKey, bool allowGenerate);
    QCoro::Task<std::optional<DeckPreview>> ensureMeta(QString deckId, bool allowGenerate);
    QCoro::Task<std::optional<DeckPreview>> loadMeta(QString deckId);
    QCoro::Task<std::optional<DeckPreview>> sharedMeta(QString deckId);
    QCoro::Task<bool> enqueuePreviewJob(QString deckId);
    QCoro::Task<std::optional<QByteArray>> loadSharedBytes(QString imagePath, QString deckId, QString masterKey);
    QCoro::Task<std::optional<QByteArray>> download(QString imagePath);
    void storeSharedBytes(const QString& imagePath, const QString& deckId, const QString& masterKey, const QByteArray& bytes);
    LocalImageCache& cache() const;

    QPointer<SupabaseClient> m_client;
    std::unique_ptr<GenerationJobService> m_jobs;
    LocalImageCache* m_cache = nullptr;
    const Clock* m_clock = nullptr;

    QHash<QString, DeckPreview> m_rows;           // by deck id
    QHash<QString, QByteArray> m_deckBytes;       // by deck id
    QHash<QString, QByteArray> m_pathBytes;       // by image path
    QHash<QString, QByteArray> m_masterBytes;     // by master key
    QHash<QString, QString> m_deckMaster;         // master key last seen for a deck id
    SharedLoads<DeckPreview> m_rowLoads;          // by deck id
    SharedLoads<QByteArray> m_imageLoads;         // by deck id
    SharedLoads<QByteArray> m_downloads;          // by image path
    QHash<QString, Timestamp> m_lastQueued;       // by deck id; set before the job is sent
    QHash<QString, Timestamp> m_missing;          // deck ids the backend answered without a row, and when
};
