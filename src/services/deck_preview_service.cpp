#include "services/deck_preview_service.h"

#include "platform/async.h"
#include "platform/clock.h"
#include "services/api_config.h"
#include "services/deck_feedback_services.h"
#include "services/generation_job_service.h"
#include "services/local_image_cache.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

namespace {

// Labels of the background writes (a literal inside a coroutine trips GCC 12).
const char* const kPreviewCacheWrite = "preview cache write";
const char* const kPreviewCacheRemoval = "preview cache removal";

std::unique_ptr<DeckPreviewService>& holder() {
    static std::unique_ptr<DeckPreviewService> service;
    return service;
}

}  // namespace

DeckPreviewService& DeckPreviewService::instance() {
    auto& service = holder();
    if (!service) service = std::make_unique<DeckPreviewService>();
    return *service;
}

void DeckPreviewService::resetInstance() { holder().reset(); }

DeckPreviewService::DeckPreviewService() = default;
DeckPreviewService::~DeckPreviewService() = default;

void DeckPreviewService::setClient(SupabaseClient* client) {
    m_client = client;
    m_jobs = client ? std::make_unique<GenerationJobService>(client) : nullptr;
}

void DeckPreviewService::setImageCache(LocalImageCache* cache) { m_cache = cache; }
void DeckPreviewService::setClock(const Clock* clock) { m_clock = clock; }

LocalImageCache& DeckPreviewService::cache() const { return m_cache ? *m_cache : LocalImageCache::instance(); }

std::optional<QString> DeckPreviewService::masterKeyOf(const DeckSummary& deck) {
    if (!deck.masterId) return std::nullopt;
    const QString key = deck.masterId->trimmed();
    if (key.isEmpty()) return std::nullopt;
    return key;
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadPreviewBytes(DeckSummary deck, bool allowGenerate) {
    if (!m_client) co_return std::nullopt;
    const QString deckId = deck.deckId;
    const QString masterKey = masterKeyOf(deck).value_or(QString());

    // Decks of one master share the first image stored for the master.
    if (!masterKey.isEmpty()) {
        m_deckMaster.insert(deckId, masterKey);
        if (const auto it = m_masterBytes.constFind(masterKey); it != m_masterBytes.constEnd()) {
            m_deckBytes.insert(deckId, *it);
            co_return *it;
        }
        if (auto disk = co_await cache().readBytes(masterKey, LocalImageCache::kDeckPreviewMasters)) {
            m_masterBytes.insert(masterKey, *disk);
            m_deckBytes.insert(deckId, *disk);
            co_return disk;
        }
    }
    if (const auto it = m_deckBytes.constFind(deckId); it != m_deckBytes.constEnd()) co_return *it;
    if (m_imageLoads.isPending(deckId)) {
        auto bytes = co_await m_imageLoads.wait(deckId);
        // The load waited for may not have been one that generates.
        if (!bytes && allowGenerate && m_missing.contains(deckId)) co_await enqueuePreviewJob(deckId);
        co_return bytes;
    }
    if (auto disk = co_await cache().readBytes(deckId, LocalImageCache::kDeckPreviews)) {
        m_deckBytes.insert(deckId, *disk);
        co_return disk;
    }
    co_return co_await m_imageLoads.run(deckId, loadImage(deckId, masterKey, allowGenerate));
}

QCoro::Task<bool> DeckPreviewService::ensurePreviewMeta(DeckSummary deck) {
    if (!m_client) co_return false;
    // Asked afresh even for a deck marked missing: the console skips decks by this answer.
    if (m_rows.contains(deck.deckId)) co_return true;
    const auto row = co_await sharedMeta(deck.deckId);
    co_return row.has_value();
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadImage(QString deckId, QString masterKey, bool allowGenerate) {
    const auto row = co_await ensureMeta(deckId, allowGenerate);
    if (!row || row->imagePath.isEmpty()) co_return std::nullopt;
    co_return co_await loadSharedBytes(row->imagePath, deckId, masterKey);
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::ensureMeta(QString deckId, bool allowGenerate) {
    if (const auto it = m_rows.constFind(deckId); it != m_rows.constEnd()) co_return *it;
    std::optional<DeckPreview> row;
    if (!m_missing.contains(deckId)) row = co_await sharedMeta(deckId);
    // Whichever load found the row missing, one that may generate queues the job (throttled).
    if (!row && allowGenerate) co_await enqueuePreviewJob(deckId);
    co_return row;
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::sharedMeta(QString deckId) {
    if (m_rowLoads.isPending(deckId)) co_return co_await m_rowLoads.wait(deckId);
    co_return co_await m_rowLoads.run(deckId, loadMeta(deckId));
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::loadMeta(QString deckId) {
    Json row;
    bool answered = false;
    try {
        RequestLane::Permit permit;
        if (m_client) permit = co_await m_client->backgroundLane().acquire();
        if (m_client) {
            row = co_await m_client->from(ApiConfig::supabaseDeckPreviewsTable())
                      .select(QStringLiteral("image_path"))
                      .eq(QStringLiteral("deck_id"), deckId)
                      .maybeSingle()
                      .execute();
            answered = true;
        }
    } catch (const std::exception&) {
        row = nullptr;  // a failed fetch counts as no row, but is not remembered as one
    }
    if (row.is_object()) {
        const DeckPreview preview = DeckPreview::fromJson(row);
        m_rows.insert(deckId, preview);
        m_missing.remove(deckId);
        co_return preview;
    }
    if (answered) m_missing.insert(deckId, (m_clock ? *m_clock : Clock::system()).now());
    co_return std::nullopt;
}

QCoro::Task<bool> DeckPreviewService::enqueuePreviewJob(QString deckId) {
    if (!m_client || !m_jobs) co_return false;
    const QString userId = signedInUserId(m_client);
    if (userId.isEmpty()) co_return false;
    const Clock& clock = m_clock ? *m_clock : Clock::system();
    const Timestamp now = clock.now();
    if (const auto it = m_lastQueued.constFind(deckId);
        it != m_lastQueued.constEnd() && it->microsTo(now) < kQueueIntervalMicros) {
        co_return false;
    }
    // Marked before the request goes: a load meanwhile must not send a second one.
    m_lastQueued.insert(deckId, now);
    try {
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!m_client || !m_jobs) throw std::runtime_error("The backend client is gone.");
        co_await m_jobs->enqueueJob(jobrequest::deckPreview(deckId), userId, deckId, jobtype::deckPreview);
    } catch (const std::exception& error) {
        // Queued already (by anyone): kept as queued. Otherwise nothing is kept, so the next load
        // may try again at once.
        if (!GenerationJobService::isAlreadyQueued(error)) m_lastQueued.remove(deckId);
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadSharedBytes(QString imagePath, QString deckId, QString masterKey) {
    if (const auto it = m_pathBytes.constFind(imagePath); it != m_pathBytes.constEnd()) {
        const QByteArray bytes = *it;
        storeSharedBytes(imagePath, deckId, masterKey, bytes);
        co_return bytes;
    }
    if (m_downloads.isPending(imagePath)) {
        const auto bytes = co_await m_downloads.wait(imagePath);
        if (bytes) storeSharedBytes(imagePath, deckId, masterKey, *bytes);
        co_return bytes;
    }
    if (auto disk = co_await cache().readBytes(imagePath, LocalImageCache::kDeckPreviewImages)) {
        storeSharedBytes(imagePath, deckId, masterKey, *disk);
        co_return disk;
    }
    const auto bytes = co_await m_downloads.run(imagePath, download(imagePath));
    if (bytes) storeSharedBytes(imagePath, deckId, masterKey, *bytes);
    co_return bytes;
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::download(QString imagePath) {
    if (!m_client) co_return std::nullopt;
    try {
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!m_client) co_return std::nullopt;
        co_return co_await m_client->storage(ApiConfig::supabaseImagesBucket()).download(imagePath);
    } catch (const std::exception&) {
        co_return std::nullopt;  // no mark: the next load tries again
    }
}

void DeckPreviewService::storeSharedBytes(const QString& imagePath, const QString& deckId, const QString& masterKey,
                                          const QByteArray& bytes) {
    m_pathBytes.insert(imagePath, bytes);
    if (!masterKey.isEmpty()) {
        m_masterBytes.insert(masterKey, bytes);
        m_deckMaster.insert(deckId, masterKey);
        detach(cache().writeBytes(bytes, masterKey, LocalImageCache::kDeckPreviewMasters), kPreviewCacheWrite);
    }
    m_deckBytes.insert(deckId, bytes);
    detach(cache().writeBytes(bytes, imagePath, LocalImageCache::kDeckPreviewImages), kPreviewCacheWrite);
    detach(cache().writeBytes(bytes, deckId, LocalImageCache::kDeckPreviews), kPreviewCacheWrite);
}

void DeckPreviewService::invalidate(const QString& deckId) {
    if (const auto it = m_rows.constFind(deckId); it != m_rows.constEnd() && !it->imagePath.isEmpty()) {
        const QString path = it->imagePath;
        m_pathBytes.remove(path);
        m_downloads.forget(path);
        detach(cache().remove(LocalImageCache::kDeckPreviewImages, path), kPreviewCacheRemoval);
    }
    const QString masterKey = m_deckMaster.take(deckId);
    if (!masterKey.isEmpty()) {
        m_masterBytes.remove(masterKey);
        detach(cache().remove(LocalImageCache::kDeckPreviewMasters, masterKey), kPreviewCacheRemoval);
    }
    m_rows.remove(deckId);
    m_deckBytes.remove(deckId);
    m_lastQueued.remove(deckId);
    m_missing.remove(deckId);
    detach(cache().remove(LocalImageCache::kDeckPreviews, deckId), kPreviewCacheRemoval);
}

bool DeckPreviewService::forgetMissing(const QString& deckId) {
    const auto it = m_missing.constFind(deckId);
    if (it == m_missing.constEnd()) return true;
    if (it->microsTo((m_clock ? *m_clock : Clock::system()).now()) < kQueueIntervalMicros) return false;
    m_missing.erase(it);
    return true;
}
