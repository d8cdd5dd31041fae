/*
 * Finds, generates and stores the cover image of a category. A load turns path and display name
 * into one key and looks for the bytes in memory, then on disk, then through the backend row that
 * names the image in the bucket; bytes found further away are kept in the nearer places. Covers
 * and candidates run through the same private coroutines and differ in the Side passed in.
 * Approval copies a candidate's image and prompt to the cover side before it deletes the
 * candidate. The coroutines work on the service's members, so the service must outlive the calls
 * still running.
 */
#include "services/category_cover_service.h"

#include "platform/async.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "services/api_config.h"
#include "services/local_image_cache.h"
#include "services/openai_service.h"
#include "supabase/supabase_client.h"
#include "utils/category_path.h"
#include "utils/text_hash.h"

#include <QStringList>

namespace {

// Labels of the background writes (a literal inside a coroutine trips GCC 12).
const char* const kCoverCacheWrite = "cover cache write";
const char* const kCandidateCacheRemoval = "cover candidate cache removal";

// A pointer instead of a plain static object, so that resetInstance() can destroy the service and
// instance() can build another.
std::unique_ptr<CategoryCoverService>& holder() {
    static std::unique_ptr<CategoryCoverService> service;
    return service;
}

// A category four or more segments deep under "Languages" whose third segment is one of these
// has one cover for all languages.
const QSet<QString>& skillWords() {
    static const QSet<QString> words{
        QStringLiteral("vocabulary"), QStringLiteral("grammar"),       QStringLiteral("nouns"),
        QStringLiteral("verbs"),      QStringLiteral("phrases"),       QStringLiteral("pronunciation"),
        QStringLiteral("conversation"), QStringLiteral("dialogue"),    QStringLiteral("listening"),
        QStringLiteral("speaking"),   QStringLiteral("reading"),       QStringLiteral("writing"),
        QStringLiteral("terms"),      QStringLiteral("definitions"),   QStringLiteral("concepts"),
        QStringLiteral("problem solving"), QStringLiteral("formulas")};
    return words;
}

// An empty path falls back to the display name, so a category known by its name alone still gets a
// key and a prompt.
QString sourcePath(const QString& path, const QString& displayName) {
    return CategoryPath::normalize(path.isEmpty() ? displayName : path);
}

// The first segment matches in any letter case. "Languages > Spanish > Grammar" has only three
// segments and so does not count: its language is kept in both key and prompt.
bool isLanguagesPath(const QStringList& segments) {
    return segments.size() >= 4 && segments[0].toLower() == QStringLiteral("languages");
}

// The path depends on the key alone, so a new image for the same key goes to the same place in the
// bucket. The slug keeps the name readable; the hash of the whole key tells apart keys whose slugs
// coincide, among them those that fall back to "category".
QString imagePathIn(const QString& folder, const QString& key) {
    QString slug = LocalImageCache::sanitizeSegment(key);
    if (slug.isEmpty()) slug = QStringLiteral("category");
    return folder + slug + QLatin1Char('_') + QString::number(textHash(key)) + QStringLiteral(".png");
}

// A missing row and a row without a path both read as an empty string, which the callers take as
// "no image".
QString imagePathOf(const std::optional<Json>& row) {
    return row ? json::text(json::at(*row, "image_path")).value_or(QString()) : QString();
}

}  // namespace

// One instance serves the covers and one the candidates. The `candidates` flag picks table, disk
// namespace and bucket folder, so the shared coroutines need no branches of their own. The maps
// and sets are keyed by the cover key.
struct CategoryCoverService::Side {
    bool candidates = false;
    QHash<QString, Json> rows;
    QHash<QString, QByteArray> bytes;
    // Loads under way. A caller that finds its key pending here waits for that result instead of
    // starting a second request.
    SharedLoads<Json> rowLoads;
    SharedLoads<QByteArray> byteLoads;
    // Keys whose row load ended with nothing. A load that may not generate answers none for them
    // without asking the backend; one that may generate tries again.
    QSet<QString> missing;

    QString table() const {
        return candidates ? ApiConfig::supabaseCategoryCoverCandidatesTable() : ApiConfig::supabaseCategoryCoversTable();
    }
    QString nameSpace() const {
        return candidates ? LocalImageCache::kCategoryCoverCandidates : LocalImageCache::kCategoryCovers;
    }
    QString imagePath(const QString& key) const {
        return candidates ? candidateImagePath(key) : coverImagePath(key);
    }
    // Takes the missing mark away too; otherwise the next load that may not generate would answer
    // none without asking the backend.
    void forget(const QString& key) {
        rows.remove(key);
        bytes.remove(key);
        missing.remove(key);
    }
};

CategoryCoverService& CategoryCoverService::instance() {
    auto& service = holder();
    if (!service) service = std::make_unique<CategoryCoverService>();
    return *service;
}

void CategoryCoverService::resetInstance() { holder().reset(); }

// The OpenAI service is built on *m_http, so m_http must stay declared before m_openAi in the
// class: members are initialised in that order and destroyed in reverse.
CategoryCoverService::CategoryCoverService()
    : m_http(std::make_unique<HttpClient>()),
      m_openAi(std::make_unique<OpenAiService>(*m_http)),
      m_covers(std::make_unique<Side>()),
      m_candidates(std::make_unique<Side>()) {
    m_candidates->candidates = true;
}

// Defined here because the unique_ptr members need the complete types of Side, HttpClient and
// OpenAiService to delete them, and the header only declares those.
CategoryCoverService::~CategoryCoverService() = default;

void CategoryCoverService::setClient(SupabaseClient* client) { m_client = client; }
void CategoryCoverService::setImageCache(LocalImageCache* cache) { m_cache = cache; }
void CategoryCoverService::setClock(const Clock* clock) { m_clock = clock; }

// Looked up on every call, so a cache set later takes effect from the next access.
LocalImageCache& CategoryCoverService::cache() const { return m_cache ? *m_cache : LocalImageCache::instance(); }

QString CategoryCoverService::canonicalCategoryPath(const QString& path, const QString& displayName) {
    const QString normal = sourcePath(path, displayName);
    const QStringList segments = CategoryPath::parse(normal);
    // "Languages > Spanish > Grammar > Verbs" becomes "Languages > Grammar > Verbs", because
    // "grammar" is a skill word. "Languages > Spanish > Food > Fruit" keeps its language, since
    // "food" is not one.
    if (isLanguagesPath(segments) && skillWords().contains(segments[2].toLower())) {
        return CategoryPath::join(QStringList{segments[0]} + segments.mid(2));
    }
    return normal;
}

QString CategoryCoverService::coverKey(const QString& path, const QString& displayName) {
    return canonicalCategoryPath(path, displayName).toLower();
}

bool CategoryCoverService::isIgnoredKey(const QString& key) {
    return key.isEmpty() || key == QStringLiteral("uncategorized");
}

QString CategoryCoverService::coverImagePath(const QString& key) { return imagePathIn(kCoverFolder, key); }
QString CategoryCoverService::candidateImagePath(const QString& key) { return imagePathIn(kCandidateFolder, key); }

QString CategoryCoverService::buildPrompt(const QString& path, const QString& displayName, const QString& stylePrompt) {
    QStringList segments = CategoryPath::parse(sourcePath(path, displayName));
    // The prompt speaks of the subject, not of the language it is studied in.
    if (isLanguagesPath(segments)) segments.removeAt(1);
    // With the language removed above, "Languages > Spanish > Grammar > Verbs" gives the focus
    // "Verbs" and the context "Languages > Grammar". Unlike the cover key, the prompt drops the
    // language whatever the third segment is. A path of one segment has a focus and no context.
    const QString focus = segments.isEmpty() ? displayName.trimmed() : segments.last();
    const QString context = segments.size() >= 2 ? segments.mid(0, segments.size() - 1).join(CategoryPath::kSeparator) : QString();
    const QString style = stylePrompt.trimmed();

    QStringList lines{
        QStringLiteral("Create a square category cover illustration for a flashcard app."),
        QStringLiteral("Category focus: \"%1\".").arg(focus),
        context.isEmpty() ? QString() : QStringLiteral("Context: %1.").arg(context),
        QStringLiteral("Style: ") + (style.isEmpty() ? kDefaultStyle : style),
        QStringLiteral("Background must be fully transparent with no solid fill or gradients."),
        QStringLiteral("Use a few symbolic elements that clearly suggest the category."),
        QStringLiteral("No text, no letters, no numbers, no labels, no watermarks."),
        QStringLiteral("Centered composition with generous negative space, clean edges."),
    };
    // Without a context its line is empty; dropping it keeps a stray double space out of the
    // joined prompt.
    lines.removeIf([](const QString& line) { return line.trimmed().isEmpty(); });
    return lines.join(QLatin1Char(' '));
}

// Loading ------------------------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> CategoryCoverService::loadCoverBytes(QString path, QString displayName,
                                                                            bool allowGenerate) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return std::nullopt;
    co_return co_await loadBytes(*m_covers, key, path, displayName, allowGenerate);
}

QCoro::Task<std::optional<QByteArray>> CategoryCoverService::loadCandidateBytes(QString path, QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return std::nullopt;
    // Loading never generates a candidate.
    co_return co_await loadBytes(*m_candidates, key, path, displayName, false);
}

QCoro::Task<std::optional<QByteArray>> CategoryCoverService::loadBytes(Side& side, QString key, QString path,
                                                                       QString displayName, bool allowGenerate) {
    if (const auto it = side.bytes.constFind(key); it != side.bytes.constEnd()) co_return *it;
    // Asked before the disk: while a download for this key runs, its result serves this caller
    // too.
    if (side.byteLoads.isPending(key)) co_return co_await side.byteLoads.wait(key);
    // A failure to locate or create the cache folder reaches the caller.
    if (auto disk = co_await cache().readBytes(key, side.nameSpace())) {
        // A disk hit is copied to memory, so the next load of the key ends at the first check.
        side.bytes.insert(key, *disk);
        co_return disk;
    }
    // Registers the download under the key, which is what lets later callers find it pending and
    // wait for it.
    co_return co_await side.byteLoads.run(key, downloadBytes(side, key, path, displayName, allowGenerate));
}

QCoro::Task<std::optional<QByteArray>> CategoryCoverService::downloadBytes(Side& side, QString key, QString path,
                                                                           QString displayName, bool allowGenerate) {
    const auto row = co_await ensureRow(side, key, path, displayName, allowGenerate);
    // The client is held by a QPointer that turns null when the object is destroyed, so it is
    // checked again after each wait for the row or for a permit.
    if (!row || !m_client) co_return std::nullopt;
    const QString imagePath = imagePathOf(row);
    if (imagePath.isEmpty()) co_return std::nullopt;
    QByteArray bytes;
    try {
        // Covers load as tiles appear: in the client's background lane, like deck previews.
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!m_client) co_return std::nullopt;
        bytes = co_await m_client->storage(ApiConfig::supabaseImagesBucket()).download(imagePath);
    } catch (const std::exception&) {
        // A failed download leaves no trace in memory or on disk, so the next load tries again.
        co_return std::nullopt;
    }
    // Memory is filled before the disk write starts, and the write is detached: the caller gets
    // its bytes without waiting for the disk.
    side.bytes.insert(key, bytes);
    detach(cache().writeBytes(bytes, key, side.nameSpace()), kCoverCacheWrite);
    co_return bytes;
}

QCoro::Task<std::optional<Json>> CategoryCoverService::ensureRow(Side& side, QString key, QString path,
                                                                QString displayName, bool allowGenerate) {
    if (const auto it = side.rows.constFind(key); it != side.rows.constEnd()) co_return *it;
    // A known gap ends the search only for callers that may not generate; with generation allowed
    // the row is looked up once more and then made.
    if (side.missing.contains(key) && !allowGenerate) co_return std::nullopt;
    if (side.rowLoads.isPending(key)) co_return co_await side.rowLoads.wait(key);
    co_return co_await side.rowLoads.run(key, loadRow(side, key, path, displayName, allowGenerate));
}

QCoro::Task<std::optional<Json>> CategoryCoverService::loadRow(Side& side, QString key, QString path,
                                                              QString displayName, bool allowGenerate) {
    // The backend is asked before anything is generated, so a row that is found is used as it is
    // and costs no image request.
    if (auto row = co_await fetchRow(side, key)) {
        side.rows.insert(key, *row);
        co_return row;
    }
    if (allowGenerate) {
        if (auto generated = co_await generate(side, key, path, displayName)) {
            side.rows.insert(key, *generated);
            co_return generated;
        }
    }
    // Reached when no row was found and none was generated. The mark spares the backend repeated
    // questions about the same key until forget() or clearCoverCache() takes it away.
    side.missing.insert(key);
    co_return std::nullopt;
}

QCoro::Task<std::optional<Json>> CategoryCoverService::fetchRow(const Side& side, QString key) {
    if (!m_client) co_return std::nullopt;
    try {
        // The permit lives until the end of the try block, so it covers the whole query and is
        // given back on failure as well.
        const RequestLane::Permit permit = co_await m_client->backgroundLane().acquire();
        if (!m_client) co_return std::nullopt;
        const Json row = co_await m_client->from(side.table()).select().eq(QStringLiteral("category_key"), key).maybeSingle().execute();
        // Only an object is a row; whatever else the query answers falls through to none.
        if (row.is_object()) co_return row;
    } catch (const std::exception&) {
        // A failed fetch counts as no row.
    }
    co_return std::nullopt;
}

QCoro::Task<bool> CategoryCoverService::hasCover(QString path, QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return false;
    co_return co_await hasRow(*m_covers, key);
}

QCoro::Task<bool> CategoryCoverService::hasCandidate(QString path, QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return false;
    co_return co_await hasRow(*m_candidates, key);
}

QCoro::Task<bool> CategoryCoverService::hasRow(Side& side, QString key) {
    // Only a found row is remembered. A negative answer leaves no missing mark and does not
    // consult one either, so asking again reaches the backend again and notices a row added in the
    // meantime.
    if (side.rows.contains(key)) co_return true;
    const auto row = co_await fetchRow(side, key);
    if (!row) co_return false;
    side.rows.insert(key, *row);
    co_return true;
}

// Writing ------------------------------------------------------------------------------------

QCoro::Task<std::optional<Json>> CategoryCoverService::generate(const Side& side, QString key, QString path,
                                                               QString displayName) {
    const auto openAiKey = ApiConfig::openAiKey();
    // Without an OpenAI key nothing can be generated, and the loaders then treat the category as
    // one without a cover.
    if (!m_client || !openAiKey || openAiKey->isEmpty()) co_return std::nullopt;
    const QString prompt = buildPrompt(path, displayName, ApiConfig::categoryCoverStylePrompt());
    try {
        const QByteArray bytes = co_await m_openAi->generateImage(prompt);
        const QString imagePath = side.imagePath(key);
        // The image goes up before the row is written, so a failed upload leaves no new row
        // pointing at an image that is not there.
        co_await m_client->storage(ApiConfig::supabaseImagesBucket()).upload(imagePath, bytes, QStringLiteral("image/png"));
        co_return co_await storeRow(side, key, path, displayName, imagePath, Json(prompt));
    } catch (const std::exception&) {
        // Generation fails quietly; an image already uploaded stays in the bucket.
        co_return std::nullopt;
    }
}

// Writes the row for an image already in the bucket and answers it as the backend stored it.
// Failures are not caught here: generate() turns them into none, while approveCandidate() passes
// them on. The caller must have checked m_client, which is used here without a test.
QCoro::Task<Json> CategoryCoverService::storeRow(const Side& side, QString key, QString path, QString displayName,
                                                 QString imagePath, Json prompt) {
    const Clock& clock = m_clock ? *m_clock : Clock::system();
    Json row = Json::object();
    row["category_key"] = key;
    row["category_path"] = CategoryPath::normalize(path);
    row["display_name"] = displayName;
    row["image_path"] = imagePath;
    row["image_url"] = m_client->storage(ApiConfig::supabaseImagesBucket()).getPublicUrl(imagePath).toString();
    row["prompt"] = std::move(prompt);
    row["updated_at"] = clock.nowUtc().toIso();
    // The upsert resolves conflicts on "category_key", so a key that already has a row gets it
    // overwritten instead of a second one.
    co_return co_await m_client->from(side.table())
        .upsert(row, QStringLiteral("category_key"))
        .select()
        .single()
        .execute();
}

QCoro::Task<std::optional<CategoryCoverCandidate>> CategoryCoverService::generateCandidate(QString path,
                                                                                          QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return std::nullopt;
    // The old candidate leaves memory and disk before the new one is made. Otherwise the old
    // picture, stored under the same key, would still be served once the row is new.
    m_candidates->forget(key);
    detach(cache().remove(LocalImageCache::kCategoryCoverCandidates, key), kCandidateCacheRemoval);
    const auto row = co_await generate(*m_candidates, key, path, displayName);
    if (!row) co_return std::nullopt;
    // Only the row is kept. The image bytes are not, so the first loadCandidateBytes() call
    // fetches them by this row's path.
    m_candidates->rows.insert(key, *row);
    co_return CategoryCoverCandidate::fromJson(*row);
}

QCoro::Task<std::optional<CategoryCover>> CategoryCoverService::approveCandidate(QString path, QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return std::nullopt;
    // Fetched from the backend and not taken from memory, so a candidate deleted elsewhere is not
    // approved. The row also supplies the prompt that is copied to the cover.
    const auto candidate = co_await fetchRow(*m_candidates, key);
    if (!candidate) co_return std::nullopt;
    const auto bytes = co_await loadCandidateBytes(path, displayName);
    if (!bytes || !m_client) co_return std::nullopt;

    // Failures of the upload and of the row write reach the caller; the candidate then stays.
    const QString imagePath = coverImagePath(key);
    co_await m_client->storage(ApiConfig::supabaseImagesBucket()).upload(imagePath, *bytes, QStringLiteral("image/png"));
    // Image first, then row, then the candidate's removal: if one of the first two steps throws,
    // the lines below never run, and both the candidate and the remembered cover stay as they
    // were.
    const Json stored = co_await storeRow(*m_covers, key, path, displayName, imagePath, json::at(*candidate, "prompt"));
    co_await deleteCandidate(path, displayName);

    // The memory changes only once the backend has the new cover. Replacing row and bytes together
    // keeps the previous cover from being shown, and the missing mark goes because the key now has
    // a row.
    m_covers->rows.insert(key, stored);
    m_covers->bytes.insert(key, *bytes);
    m_covers->missing.remove(key);
    detach(cache().writeBytes(*bytes, key, LocalImageCache::kCategoryCovers), kCoverCacheWrite);
    co_return CategoryCover::fromJson(stored);
}

QCoro::Task<> CategoryCoverService::deleteCandidate(QString path, QString displayName) {
    const QString key = coverKey(path, displayName);
    if (!m_client || isIgnoredKey(key)) co_return;
    // Read before the delete, because the row is the only source of the image path used further
    // down. If this fetch fails, the path is empty and the image delete is skipped.
    const auto row = co_await fetchRow(*m_candidates, key);
    if (m_client) {
        try {
            const QString column = QStringLiteral("category_key");
            const Json deleted = co_await m_client->from(m_candidates->table()).deleteRows().eq(column, key).execute();
            Q_UNUSED(deleted);
        } catch (const std::exception&) {
            // The row and image deletes fail quietly; memory and disk are cleared all the same.
        }
    }
    const QString imagePath = imagePathOf(row);
    if (!imagePath.isEmpty() && m_client) {
        try {
            const QStringList paths{imagePath};
            const Json removed = co_await m_client->storage(ApiConfig::supabaseImagesBucket()).remove(paths);
            Q_UNUSED(removed);
        } catch (const std::exception&) {
        }
    }
    // Runs whatever the backend answered, so this process stops showing the candidate even if its
    // row could not be deleted.
    m_candidates->forget(key);
    detach(cache().remove(LocalImageCache::kCategoryCoverCandidates, key), kCandidateCacheRemoval);
}

QCoro::Task<> CategoryCoverService::clearCoverCache() {
    // Memory is emptied before the wait for the disk. The missing marks go as well, so categories
    // without a cover are looked up afresh.
    m_covers->rows.clear();
    m_covers->bytes.clear();
    m_covers->missing.clear();
    co_await cache().clearNamespace(LocalImageCache::kCategoryCovers);
}
