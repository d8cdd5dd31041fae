#include "services/deck_preview_service.h"

#include "platform/async.h"
#include "platform/clock.h"
#include "services/api_config.h"
#include "services/deck_feedback_services.h"
#include "services/generation_job_service.h"
#include "services/local_image_cache.h"
#include "models/user_role.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_error.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Labels of the background writes (a literal inside a coroutine trips GCC 12).
const char* const kPreviewCacheWrite = "preview cache write";
const char* const kPreviewCacheRemoval = "preview cache removal";
const char* const kHeldPreviewJobs = "held preview jobs";

// Whether the signed-in user is no owner, for whom the server bounds the open preview jobs. The
// server decides; this only paces what the client sends.
bool boundedSession(SupabaseClient* client) {
    if (!client) return true;
    const auto session = client->auth().currentSession();
    if (!session) return true;
    return parseUserRole(json::text(json::at(session->appMetadata(), "role"))) != UserRole::Owner;
}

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
DeckPreviewService::~DeckPreviewService() {
    m_lifetime.end();
    QObject::disconnect(m_authWatch);
}

void DeckPreviewService::setClient(SupabaseClient* client) {
    QObject::disconnect(m_authWatch);
    m_client = client;
    m_jobs = client ? std::make_unique<GenerationJobService>(client) : nullptr;
    forgetAccount();
    m_accountId = client ? signedInUserId(client) : QString();
    // A sign-out ends what was learned for the account; a sign-in of another one too.
    if (client) {
        m_authWatch = QObject::connect(&client->auth(), &SupabaseAuth::authStateChanged, [this](AuthChangeEvent event, const AuthSession&) {
            if (event == AuthChangeEvent::signedOut) {
                forgetAccount();
                m_accountId.clear();
            } else {
                followAccount();
            }
        });
    }
}

void DeckPreviewService::followAccount() {
    const QString userId = m_client ? signedInUserId(m_client) : QString();
    if (userId == m_accountId) return;
    forgetAccount();
    m_accountId = userId;
}

void DeckPreviewService::forgetAccount() {
    ++m_accountEpoch;
    m_missing.clear();
    m_lastQueued.clear();
    m_heldFor.clear();
    m_heldDecks.clear();
    m_heldSet.clear();
    m_heldCheck.reset();
    m_room.reset();
    m_rateHeldFor.clear();
    m_rateHoldEnd.reset();
}

bool DeckPreviewService::mayQueue(const QString& deckId) const {
    if (!m_client || !m_jobs || signedInUserId(m_client).isEmpty() || isQueueHeld()) return false;
    const auto it = m_lastQueued.constFind(deckId);
    return it == m_lastQueued.constEnd() || it->microsTo((m_clock ? *m_clock : Clock::system()).now()) >= kQueueIntervalMicros;
}

void DeckPreviewService::setImageCache(LocalImageCache* cache) { m_cache = cache; }
void DeckPreviewService::setClock(const Clock* clock) { m_clock = clock; }
void DeckPreviewService::setTimers(Timers* timers) { m_timers = timers; }

Timers& DeckPreviewService::timers() const { return m_timers ? *m_timers : Timers::system(); }

LocalImageCache& DeckPreviewService::cache() const { return m_cache ? *m_cache : LocalImageCache::instance(); }

std::optional<QString> DeckPreviewService::masterKeyOf(const DeckSummary& deck) {
    if (!deck.masterId) return std::nullopt;
    const QString key = deck.masterId->trimmed();
    if (key.isEmpty()) return std::nullopt;
    return key;
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadPreviewBytes(DeckSummary deck, bool allowGenerate) {
    if (!m_client) co_return std::nullopt;
    followAccount();
    const QString deckId = deck.deckId;
    const QString masterKey = masterKeyOf(deck).value_or(QString());

    // Decks of one master share the first image stored for the master.
    if (!masterKey.isEmpty()) {
        m_deckMaster.insert(deckId, masterKey);
        if (auto bytes = m_masterBytes.value(masterKey)) {
            m_deckBytes.insert(deckId, *bytes);
            co_return bytes;
        }
        if (auto disk = co_await cache().readBytes(masterKey, LocalImageCache::kDeckPreviewMasters)) {
            m_masterBytes.insert(masterKey, *disk);
            m_deckBytes.insert(deckId, *disk);
            co_return disk;
        }
    }
    if (auto bytes = m_deckBytes.value(deckId)) co_return bytes;
    if (m_imageLoads.isPending(deckId)) {
        // A deck not marked yet is read by the load waited for: its answer is fresh.
        const bool markedBefore = m_missing.contains(deckId);
        auto bytes = co_await m_imageLoads.wait(deckId);
        // The load waited for may not have been one that generates.
        if (!bytes && allowGenerate && m_missing.contains(deckId)) {
            const auto row = co_await queueWhenStillMissing(deckId, !markedBefore);
            if (row && !row->imagePath.isEmpty()) co_return co_await loadSharedBytes(row->imagePath, deckId, masterKey);
        }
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
    followAccount();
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
    const bool read = !m_missing.contains(deckId);
    if (read) row = co_await sharedMeta(deckId);
    // Whichever load found the row missing, one that may generate queues the job (throttled).
    if (!row && allowGenerate) row = co_await queueWhenStillMissing(deckId, read);
    co_return row;
}

QCoro::Task<std::optional<DeckPreview>> DeckPreviewService::queueWhenStillMissing(QString deckId, bool readNow) {
    std::optional<DeckPreview> row;
    // Known missing from an earlier answer: the preview may have been made since (another job, or
    // another account's), so its row is read again before a job is sent for it.
    if (!readNow && mayQueue(deckId)) row = co_await sharedMeta(deckId);
    if (!row) co_await enqueuePreviewJob(deckId);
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
        // A deck she queued has its preview: her job may have ended, and a place with it.
        if (m_lastQueued.contains(deckId) && isQueueHeld()) scheduleHeldCheck(std::chrono::milliseconds(0));
        co_return preview;
    }
    if (answered) m_missing.insert(deckId, (m_clock ? *m_clock : Clock::system()).now());
    co_return std::nullopt;
}

QCoro::Task<bool> DeckPreviewService::enqueuePreviewJob(QString deckId, bool granted) {
    if (!m_client || !m_jobs) co_return false;
    followAccount();
    const QString userId = signedInUserId(m_client);
    if (userId.isEmpty()) co_return false;
    const Clock& clock = m_clock ? *m_clock : Clock::system();
    const Timestamp now = clock.now();
    if (const auto it = m_lastQueued.constFind(deckId);
        it != m_lastQueued.constEnd() && it->microsTo(now) < kQueueIntervalMicros) {
        co_return false;
    }
    if (!granted && isQueueHeld()) {
        holdJob(deckId);
        co_return false;
    }
    // Marked before the request goes: a load meanwhile must not send a second one.
    m_lastQueued.insert(deckId, now);
    const auto guard = m_lifetime.guard();
    const quint64 epoch = m_accountEpoch;
    // Whether this job took one of her counted places (given back when no job of hers was made).
    bool tookPlace = false;
    try {
        RequestLane::Permit turn;
        if (boundedSession(m_client)) {
            turn = co_await m_learnerJobs.acquire();
            if (!guard || epoch != m_accountEpoch) co_return false;
            // Her places may have run out while this job waited its turn, or a refusal of the
            // server's rate come: then it waits with the others.
            if (isRateHeld() || (!granted && isQueueHeld())) {
                m_lastQueued.remove(deckId);
                holdJob(deckId);
                co_return false;
            }
            // Her room is known before her first job goes; a room that cannot be asked leaves it
            // to the server.
            if (!m_room) {
                co_await learnRoom();
                if (!guard || epoch != m_accountEpoch) co_return false;
            }
            if (m_room && *m_room <= 0) {
                m_lastQueued.remove(deckId);
                m_heldFor = userId;
                holdJob(deckId);
                co_return false;
            }
            if (m_room) {
                --*m_room;
                tookPlace = true;
            }
        }
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!guard || epoch != m_accountEpoch) co_return false;
        if (!m_client || !m_jobs) throw std::runtime_error("The backend client is gone.");
        co_await m_jobs->enqueueJob(jobrequest::deckPreview(deckId), userId, deckId, jobtype::deckPreview);
    } catch (const std::exception& error) {
        // Sent for an account that has since signed out: nothing of it is kept.
        if (!guard || epoch != m_accountEpoch) co_return false;
        if (const auto wait = rateRefusalWait(error)) {
            // She queued too many of late: nothing more of hers goes until the wait the server
            // named has passed (every job sent meanwhile would be refused and counted again).
            m_lastQueued.remove(deckId);
            m_heldFor = userId;
            m_room = 0;
            holdForRate(userId, *wait);
            holdJob(deckId);
            co_return false;
        }
        if (isQueueFull(error)) {
            // Her places were taken elsewhere (another session of hers): nothing more of hers is
            // sent until a check finds a place free, or the visit ends.
            m_lastQueued.remove(deckId);
            m_heldFor = userId;
            m_room = 0;
            holdJob(deckId);
            co_return false;
        }
        // No job of hers was made: the place is hers again.
        if (tookPlace && m_room) ++*m_room;
        // Queued already (by anyone): kept as queued. Otherwise nothing is kept, so the next load
        // may try again at once.
        if (!GenerationJobService::isAlreadyQueued(error)) m_lastQueued.remove(deckId);
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> DeckPreviewService::learnRoom() {
    if (!m_client || !m_jobs) co_return false;
    const auto guard = m_lifetime.guard();
    const quint64 epoch = m_accountEpoch;
    try {
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!guard || epoch != m_accountEpoch || !m_jobs) co_return false;
        const GenerationJobService::PreviewRoom room = co_await m_jobs->previewQueueRoom();
        if (!guard || epoch != m_accountEpoch) co_return false;
        if (room.limit) {
            m_room = std::max(0, *room.limit - room.open);
        } else {
            // No bound for this account.
            m_room = std::numeric_limits<int>::max() / 2;
        }
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

bool DeckPreviewService::isQueueFull(const std::exception& error) {
    // The server raises its bound of open previews with the generic code and these words.
    const auto* refusal = dynamic_cast<const PostgrestError*>(&error);
    return refusal && refusal->code() == QLatin1String("P0001") &&
           refusal->message().contains(QLatin1String("previews can be queued"), Qt::CaseInsensitive);
}

std::optional<std::chrono::milliseconds> DeckPreviewService::rateRefusalWait(const std::exception& error) {
    const auto* refusal = dynamic_cast<const PostgrestError*>(&error);
    if (!refusal) return std::nullopt;
    const QString message = refusal->message();
    const bool rate = refusal->httpStatus() == 429 || refusal->code().endsWith(QLatin1String("429")) ||
                      message.contains(QLatin1String("queued recently"), Qt::CaseInsensitive);
    if (!rate) return std::nullopt;
    static const QRegularExpression kSeconds(QStringLiteral("try again in (\\d+) seconds?"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression kMinutes(QStringLiteral("in (\\d+) minutes?"), QRegularExpression::CaseInsensitiveOption);
    if (const auto match = kSeconds.match(message); match.hasMatch())
        return std::chrono::milliseconds(std::max(1LL, match.captured(1).toLongLong()) * 1000);
    if (const auto match = kMinutes.match(message); match.hasMatch())
        return std::chrono::milliseconds(std::max(1LL, match.captured(1).toLongLong()) * 60'000);
    return kRecentJobsWindow;
}

bool DeckPreviewService::isRateHeld() const {
    return m_rateHoldEnd && !m_rateHeldFor.isEmpty() && m_rateHeldFor == signedInUserId(m_client);
}

void DeckPreviewService::holdForRate(const QString& userId, std::chrono::milliseconds wait) {
    m_rateHeldFor = userId;
    m_rateHoldEnd = timers().singleShot(wait, [this] {
        // The wait has passed: what she holds goes again, as her places allow, one at a time.
        const QString userId = std::exchange(m_rateHeldFor, QString());
        m_rateHoldEnd.reset();
        if (userId.isEmpty() || userId != signedInUserId(m_client)) return;
        m_heldFor = userId;
        m_room.reset();
        m_heldCheck.reset();
        scheduleHeldCheck(std::chrono::milliseconds(0));
    });
}

bool DeckPreviewService::isQueueHeld() const {
    if (isRateHeld()) return true;
    if (m_heldFor.isEmpty()) return false;
    // Held for one user: another signed in meanwhile is not.
    return m_heldFor == signedInUserId(m_client);
}

void DeckPreviewService::holdJob(const QString& deckId) {
    if (!m_heldSet.contains(deckId)) {
        m_heldSet.insert(deckId);
        m_heldDecks.append(deckId);
    }
    scheduleHeldCheck(m_heldCheckInterval);
}

void DeckPreviewService::scheduleHeldCheck(std::chrono::milliseconds delay) {
    if (m_checking) {
        m_checkAgain = m_checkAgain || delay.count() == 0;
        return;
    }
    // An armed check that comes later than asked is armed again, sooner.
    if (m_heldCheck && delay.count() > 0) return;
    m_heldCheck = timers().singleShot(delay, [this] {
        m_heldCheck.reset();
        detach(checkHeldJobs(), kHeldPreviewJobs);
    });
}

QCoro::Task<> DeckPreviewService::checkHeldJobs() {
    // While a refusal of the server's rate is waited out, nothing goes: its end checks again.
    if (m_checking || !m_jobs || !isQueueHeld() || isRateHeld()) co_return;
    const auto guard = m_lifetime.guard();
    const QString userId = m_heldFor;
    const quint64 epoch = m_accountEpoch;
    m_checking = true;
    m_checkAgain = false;
    // Asked while no job of hers is under way, so the count is not overtaken by one.
    RequestLane::Permit turn = co_await m_learnerJobs.acquire();
    if (!guard) co_return;
    bool asked = false;
    if (epoch == m_accountEpoch && m_heldFor == userId) {
        m_room.reset();
        asked = co_await learnRoom();
        if (!guard) co_return;
    }
    turn.reset();
    // Sent for a user who is still held: the visit may have ended, or someone else signed in.
    if (asked && epoch == m_accountEpoch && m_heldFor == userId && isQueueHeld()) {
        while (m_room && *m_room > 0 && !m_heldDecks.isEmpty() && m_heldFor == userId && epoch == m_accountEpoch) {
            const QString deckId = m_heldDecks.takeLast();
            m_heldSet.remove(deckId);
            // Its preview may have been made while it was held: then no job, and the place stays.
            const auto row = co_await sharedMeta(deckId);
            if (!guard) co_return;
            if (row) continue;
            // A refusal (another session of hers took the place) holds it again.
            co_await enqueuePreviewJob(deckId, true);
            if (!guard) co_return;
        }
        // Places left over: nothing of hers waits, so her next jobs go while her room lasts.
        if (m_room && *m_room > 0 && m_heldDecks.isEmpty() && m_heldFor == userId) m_heldFor.clear();
    }
    m_checking = false;
    if (!isQueueHeld() || isRateHeld() || m_heldDecks.isEmpty()) co_return;
    scheduleHeldCheck(m_checkAgain ? std::chrono::milliseconds(0) : m_heldCheckInterval);
}

void DeckPreviewService::beginVisit() {
    const Timestamp now = (m_clock ? *m_clock : Clock::system()).now();
    for (auto it = m_missing.begin(); it != m_missing.end();) {
        if (it->microsTo(now) >= kQueueIntervalMicros) it = m_missing.erase(it);
        else ++it;
    }
    m_heldFor.clear();
    m_heldDecks.clear();
    m_heldSet.clear();
    m_heldCheck.reset();
    // Her room is asked again before the new visit's first job. A refusal of the server's rate is
    // still waited out: its count outlives the visit.
    m_room.reset();
}

QCoro::Task<std::optional<QByteArray>> DeckPreviewService::loadSharedBytes(QString imagePath, QString deckId, QString masterKey) {
    if (auto bytes = m_pathBytes.value(imagePath)) {
        storeSharedBytes(imagePath, deckId, masterKey, *bytes);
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
    // A job she queued has ended: her room is asked again before her next job.
    if (m_lastQueued.contains(deckId) && !isQueueHeld()) m_room.reset();
    m_lastQueued.remove(deckId);
    m_missing.remove(deckId);
    detach(cache().remove(LocalImageCache::kDeckPreviews, deckId), kPreviewCacheRemoval);
    // A preview job completed: one of the learner's open jobs may be done, so her held ones may go.
    if (isQueueHeld() && !m_heldDecks.isEmpty()) scheduleHeldCheck(std::chrono::milliseconds(0));
}

bool DeckPreviewService::forgetMissing(const QString& deckId) {
    const auto it = m_missing.constFind(deckId);
    if (it == m_missing.constEnd()) return true;
    if (it->microsTo((m_clock ? *m_clock : Clock::system()).now()) < kQueueIntervalMicros) return false;
    m_missing.erase(it);
    return true;
}
