#pragma once
// Deck preview images. Previews are made on the backend, never here: for a deck without one the
// service queues a "deck_preview" generation job (at most once per deck every five minutes), and
// the backend stores the image in the images bucket and a previews row pointing at it. The
// service finds a deck's preview through that row, downloads the image once, keeps it in memory
// and on disk (LocalImageCache), and shares one image between the decks of one master.
//
// A deck found without a row is remembered as missing, here alone: later loads answer nothing
// without asking the backend again, until invalidate() (its preview job completed), or a screen's
// new visit (beginVisit()) once the answer is five minutes old. A grid that builds a tile again,
// or is put away and shown again, therefore costs no request, however many tiles it holds; a later
// visit asks again for exactly the decks still missing. The backend keeps one open preview job per
// deck and answers a second one "already queued" (23505); the service counts that as queued.
//
// A learner may have a few preview jobs open at a time; the server refuses hers past that. Before
// her first job the service asks the backend for her room (her open preview jobs and her bound,
// read together) and keeps count of the places it takes: once none is left, her further jobs are
// held (not sent), and the service asks again, every kHeldCheckInterval and at once when it
// learns that one of hers may have ended (invalidate(), a queued deck's preview row found): as
// many held jobs as she has free places go, the latest asked first, so none is refused; the rest
// stay held for the next check. Her jobs are sent one at a time, so the count stays true. A
// visit's end (beginVisit()) drops the held jobs and the room: the new visit asks for what it
// shows. The server also bounds how many jobs she queues in a window of time: a refusal of that
// rate (429, or its words) holds every further job of hers, this visit's and the next's, until
// the wait it names (else the bound's window) has passed; then her held jobs go as above, one at
// a time. Every request the service sends waits for a permit of the client's background lane, so
// pictures never hold all of the client's connections.
//
// What the service learns for a signed-in account (decks found without a preview, when it queued
// jobs, her room and held jobs) ends with that account: a sign-out or another account's sign-in
// forgets it, so the next account asks for itself. Preview rows and images are the catalogue's,
// the same for everyone, and stay. Before a job is sent for a deck known to have no preview, its
// row is read again: the preview may have been made since.
//
// The images are held in memory up to kMemoryBudgetBytes per map, the least recently used going
// first; the disk cache keeps them all, so a deck scrolled back to reads its image from disk.
//
// Loaders answer nothing instead of failing, except that a failure of the disk cache to locate
// or create its folder reaches them. Without a backend client every load answers nothing.

#include "models/deck_preview.h"
#include "models/deck_summary.h"
#include "platform/async.h"
#include "platform/request_lane.h"
#include "platform/timers.h"
#include "platform/timestamp.h"
#include "services/bytes_lru.h"
#include "services/shared_loads.h"

#include <QByteArray>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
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
    // The images held in memory, per map, at most (the least recently used go first; they stay
    // on disk). Each map holds the same images under other keys, sharing their data.
    static constexpr qint64 kMemoryBudgetBytes = 8 * 1024 * 1024;
    // While a learner's jobs are held, how often the service asks how many of hers are open.
    static constexpr std::chrono::milliseconds kHeldCheckInterval{3000};
    // The window of the server's bound of jobs a learner queues, held out after a refusal of that
    // bound that names no time of its own.
    static constexpr std::chrono::milliseconds kRecentJobsWindow{10 * 60 * 1000};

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
    // Tests: the timers of the held jobs' checks (none: the system's) and their interval.
    void setTimers(Timers* timers);
    void setHeldCheckInterval(std::chrono::milliseconds interval) { m_heldCheckInterval = interval; }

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
    // A screen's new visit: every deck marked missing a queue interval ago or more is forgotten
    // (forgetMissing()), and preview jobs held back for the learner's bound are dropped and no
    // longer held.
    void beginVisit();
    // Whether the signed-in learner's further preview jobs are held back (her bound was reached),
    // and the decks whose jobs wait, the latest asked last.
    bool isQueueHeld() const;
    QStringList heldJobs() const { return m_heldDecks; }
    // The places the signed-in learner is known to have free for preview jobs; none when not asked
    // yet (or not bounded).
    std::optional<int> knownRoom() const { return m_room; }
    // Whether the server refused a preview job because the learner has as many open as she may.
    static bool isQueueFull(const std::exception& error);
    // When the server refused a job because the learner queued too many of late (a 429, or its
    // words for that bound): how long she must wait, as the refusal names it ("try again in N
    // seconds", "in N minutes"), else the bound's window. None for any other failure.
    static std::optional<std::chrono::milliseconds> rateRefusalWait(const std::exception& error);
    // Whether the signed-in learner's preview jobs wait out a refusal of the server's rate.
    bool isRateHeld() const;

    // The deck's master id trimmed; none when absent or blank.
    static std::optional<QString> masterKeyOf(const DeckSummary& deck);

private:
    // Forgets what was learned for the account signed in before, when another is signed in now
    // (or none).
    void followAccount();
    void forgetAccount();
    // Whether a job for the deck would be sent now (someone signed in, not queued within the
    // interval, her jobs not held).
    bool mayQueue(const QString& deckId) const;
    // For a deck found without a preview by a load that may generate: its row read again first
    // unless `readNow` (this load has just read it), then its job queued when there is still none.
    QCoro::Task<std::optional<DeckPreview>> queueWhenStillMissing(QString deckId, bool readNow);
    // The learner's room, asked of the backend; kept in m_room. False when it could not be asked.
    QCoro::Task<bool> learnRoom();
    QCoro::Task<std::optional<QByteArray>> loadImage(QString deckId, QString masterKey, bool allowGenerate);
    QCoro::Task<std::optional<DeckPreview>> ensureMeta(QString deckId, bool allowGenerate);
    QCoro::Task<std::optional<DeckPreview>> loadMeta(QString deckId);
    QCoro::Task<std::optional<DeckPreview>> sharedMeta(QString deckId);
    // `granted`: sent in a place the learner is known to have free (not held back).
    QCoro::Task<bool> enqueuePreviewJob(QString deckId, bool granted = false);
    // Holds the deck's job back (the learner's bound reached), and arms the next check.
    void holdJob(const QString& deckId);
    // Holds every further job of the user until `wait` has passed; then her held jobs go again,
    // one at a time, as places are free.
    void holdForRate(const QString& userId, std::chrono::milliseconds wait);
    // Arms the check of the learner's open jobs, after `delay`, unless one is armed or running
    // (a running one checks again when it ends).
    void scheduleHeldCheck(std::chrono::milliseconds delay);
    // Asks how many of her preview jobs are open and sends as many held ones as she has places.
    QCoro::Task<> checkHeldJobs();
    Timers& timers() const;
    QCoro::Task<std::optional<QByteArray>> loadSharedBytes(QString imagePath, QString deckId, QString masterKey);
    QCoro::Task<std::optional<QByteArray>> download(QString imagePath);
    void storeSharedBytes(const QString& imagePath, const QString& deckId, const QString& masterKey, const QByteArray& bytes);
    LocalImageCache& cache() const;

    QPointer<SupabaseClient> m_client;
    QMetaObject::Connection m_authWatch;
    QString m_accountId;                          // whose knowledge the maps below hold
    quint64 m_accountEpoch = 0;                   // moves on at every change of account
    std::unique_ptr<GenerationJobService> m_jobs;
    LocalImageCache* m_cache = nullptr;
    const Clock* m_clock = nullptr;

    QHash<QString, DeckPreview> m_rows;           // by deck id
    // The images held in memory, each map bounded by bytes (the disk cache keeps them all).
    BytesLru m_deckBytes{kMemoryBudgetBytes};     // by deck id
    BytesLru m_pathBytes{kMemoryBudgetBytes};     // by image path
    BytesLru m_masterBytes{kMemoryBudgetBytes};   // by master key
    QHash<QString, QString> m_deckMaster;         // master key last seen for a deck id
    SharedLoads<DeckPreview> m_rowLoads;          // by deck id
    SharedLoads<QByteArray> m_imageLoads;         // by deck id
    SharedLoads<QByteArray> m_downloads;          // by image path
    QHash<QString, Timestamp> m_lastQueued;       // by deck id; set before the job is sent
    QHash<QString, Timestamp> m_missing;          // deck ids the backend answered without a row, and when
    // A learner's jobs go one at a time: a second one sent beside the one the server refuses
    // would be refused too.
    RequestLane m_learnerJobs{1};
    QString m_heldFor;                            // the user whose jobs are held; empty: none held
    std::optional<int> m_room;                    // her free places as counted here (none: ask)
    Timers* m_timers = nullptr;
    std::chrono::milliseconds m_heldCheckInterval = kHeldCheckInterval;
    std::unique_ptr<TimerHandle> m_heldCheck;     // the armed check
    // A refusal of the server's rate: the user it holds, and the end of the wait (armed while held).
    // It outlasts a visit: the server's count does.
    QString m_rateHeldFor;
    std::unique_ptr<TimerHandle> m_rateHoldEnd;
    bool m_checking = false;                      // a check is running
    bool m_checkAgain = false;                    // asked for while one ran
    QStringList m_heldDecks;                      // their decks, in the order asked
    QSet<QString> m_heldSet;                      // the same decks
    LifetimeToken m_lifetime;
};
