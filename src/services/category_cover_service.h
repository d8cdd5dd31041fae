#pragma once
// Category covers: one square illustration per category of the catalogue. A cover is a row of the
// covers table pointing at an image in the images bucket; the service keeps covers in memory and
// on disk (LocalImageCache), and, when the caller allows it, has a missing cover generated through
// OpenAI and stored on the backend at once. Owners review candidate covers: generated into a
// table of their own, then approved (they become the cover) or deleted.
//
// Every operation takes a category path (segments joined by " > ") and the category's display
// name. A category whose cover key is empty or "uncategorized" has no cover and no candidate, and
// no call touches the backend or the disk for it; without a backend client every operation answers
// nothing, false, or completes at once. Loaders answer nothing instead of failing, except that a
// failure of the disk cache to locate or create its folder reaches them.

#include "models/category_cover.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "services/shared_loads.h"

class Clock;
class HttpClient;
class LocalImageCache;
class OpenAiService;
class SupabaseClient;

class CategoryCoverService {
public:
    static inline const QString kCoverFolder = QStringLiteral("category_covers/");
    static inline const QString kCandidateFolder = QStringLiteral("category_covers_pending/");
    static inline const QString kDefaultStyle =
        QStringLiteral("modern, vibrant, minimal vector illustration with soft shading and warm gradients.");

    // The service of the process, created on first use.
    static CategoryCoverService& instance();
    // Drops the service of the process; the next instance() starts afresh (tests).
    static void resetInstance();

    CategoryCoverService();
    ~CategoryCoverService();
    CategoryCoverService(const CategoryCoverService&) = delete;
    CategoryCoverService& operator=(const CategoryCoverService&) = delete;

    // The backend client; start-up hands it over when the backend is configured. None: every
    // operation behaves as without a backend.
    void setClient(SupabaseClient* client);
    // Tests: another disk cache (none: LocalImageCache::instance()) and the clock that stamps
    // "updated_at" (none: the system clock).
    void setImageCache(LocalImageCache* cache);
    void setClock(const Clock* clock);

    // The canonical category path: the path (or the display name when the path is empty)
    // normalised; under "Languages", a path of four or more segments whose third segment is a
    // skill word drops its second segment (the language), so all languages share one cover.
    static QString canonicalCategoryPath(const QString& path, const QString& displayName = {});
    // The canonical path lower-cased: what names a cover in rows, storage, memory and disk.
    static QString coverKey(const QString& path, const QString& displayName = {});
    // Whether a key names no cover ever (empty or "uncategorized").
    static bool isIgnoredKey(const QString& key);
    // "category_covers/<slug>_<hash>.png" and "category_covers_pending/<slug>_<hash>.png".
    static QString coverImagePath(const QString& key);
    static QString candidateImagePath(const QString& key);
    // The image generation prompt for a category's cover.
    static QString buildPrompt(const QString& path, const QString& displayName, const QString& stylePrompt);

    QCoro::Task<std::optional<QByteArray>> loadCoverBytes(QString path, QString displayName, bool allowGenerate = false);
    QCoro::Task<bool> hasCover(QString path, QString displayName);
    QCoro::Task<bool> hasCandidate(QString path, QString displayName);
    // A fresh candidate replacing the old one; none when none could be made.
    QCoro::Task<std::optional<CategoryCoverCandidate>> generateCandidate(QString path, QString displayName);
    QCoro::Task<std::optional<QByteArray>> loadCandidateBytes(QString path, QString displayName);
    // Makes the candidate the category's cover and deletes the candidate. None when there is no
    // candidate or its image cannot be had; the backend's failure when storing the cover fails
    // (the candidate then stays).
    QCoro::Task<std::optional<CategoryCover>> approveCandidate(QString path, QString displayName);
    QCoro::Task<> deleteCandidate(QString path, QString displayName);
    // Forgets every cover in memory and on disk (candidates stay).
    QCoro::Task<> clearCoverCache();

private:
    struct Side;  // the memory of covers, or of candidates

    QCoro::Task<std::optional<QByteArray>> loadBytes(Side& side, QString key, QString path, QString displayName,
                                                     bool allowGenerate);
    QCoro::Task<std::optional<QByteArray>> downloadBytes(Side& side, QString key, QString path, QString displayName,
                                                         bool allowGenerate);
    QCoro::Task<std::optional<Json>> ensureRow(Side& side, QString key, QString path, QString displayName,
                                               bool allowGenerate);
    QCoro::Task<std::optional<Json>> loadRow(Side& side, QString key, QString path, QString displayName,
                                             bool allowGenerate);
    QCoro::Task<std::optional<Json>> fetchRow(const Side& side, QString key);
    QCoro::Task<bool> hasRow(Side& side, QString key);
    // Generates an image and stores it with its row; the stored row, or none on any failure.
    QCoro::Task<std::optional<Json>> generate(const Side& side, QString key, QString path, QString displayName);
    QCoro::Task<Json> storeRow(const Side& side, QString key, QString path, QString displayName, QString imagePath,
                               Json prompt);
    LocalImageCache& cache() const;

    QPointer<SupabaseClient> m_client;
    LocalImageCache* m_cache = nullptr;
    const Clock* m_clock = nullptr;
    std::unique_ptr<HttpClient> m_http;
    std::unique_ptr<OpenAiService> m_openAi;
    std::unique_ptr<Side> m_covers;
    std::unique_ptr<Side> m_candidates;
};
