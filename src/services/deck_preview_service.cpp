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
    if (m_imageLoads.isPending(deckId)) co_return co_await m_imageLoads.wait(deckId);
    if (auto disk = co_await cache().readBytes(deckId, LocalImageCache::kDeckPreviews)) {
        m_deckBytes.insert(deckId, *disk);
        co_return disk;
    }
    co_return co_await m_imageLoads.run(deckId, loadImage(deckId, masterKey, allowGenerate));
}

QCoro::Task<bool> DeckPreviewService::ensurePreviewMeta(DeckSummary deck) {
    if (!m_client) co_return false;
    const auto row = co_await ensureMeta(deck.deckId, false);
    co_return row.has_value();
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadImage(QString deckId, QString masterKey, bool allowGenerate) {
    const auto row = co_await ensureMeta(deckId, allowGenerate);
    if (!row || row->imagePath.isEmpty()) co_return std::nullopt;
    co_return co_await loadSharedBytes(row->imagePath, deckId, masterKey);
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::ensureMeta(QString deckId, bool allowGenerate) {
    if (const auto it = m_rows.constFind(deckId); it != m_rows.constEnd()) co_return *it;
    if (m_rowLoads.isPending(deckId)) co_return co_await m_rowLoads.wait(deckId);
    co_return co_await m_rowLoads.run(deckId, loadMeta(deckId, allowGenerate));
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::loadMeta(QString deckId, bool allowGenerate) {
    Json row;
    try {
        if (m_client) {
            row = co_await m_client->from(ApiConfig::supabaseDeckPreviewsTable())
                      .select(QStringLiteral("image_path"))
                      .eq(QStringLiteral("deck_id"), deckId)
                      .maybeSingle()
                      .execute();
        }
    } catch (const std::exception&) {
        row = nullptr;  // a failed fetch counts as no row
    }
    if (row.is_object()) {
        const DeckPreview preview = DeckPreview::fromJson(row);
        m_rows.insert(deckId, preview);
        co_return preview;
    }
    // No mark is kept for a deck without a preview: the next load asks again.
    if (allowGenerate) co_await enqueuePreviewJob(deckId);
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
    try {
        co_await m_jobs->enqueueJob(jobrequest::deckPreview(deckId), userId, deckId, jobtype::deckPreview);
    } catch (const std::exception&) {
        // Nothing is recorded, so the next load may try again at once.
        co_return false;
    }
    m_lastQueued.insert(deckId, now);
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
    detach(cache().remove(LocalImageCache::kDeckPreviews, deckId), kPreviewCacheRemoval);
}
