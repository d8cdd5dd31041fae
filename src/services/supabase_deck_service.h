#pragma once
// The client of the shared deck catalogue: the decks table, the cards table and the tables that
// hang off a deck, the two media buckets and the browse procedures.
//
// There is no shared instance: each screen (and the study feed, and single shell actions) makes
// its own. Each instance learns by itself which optional columns of the decks table an older
// database lacks: a request that the server refuses with a missing-column message turns that
// column's flag off for good and the whole operation runs again without it (at most once per
// flag, so an operation runs at most eleven times).
//
// Every operation first checks that the backend is configured and fails with "Missing Supabase
// configuration." otherwise. Failures are exceptions with one line of English; the backend's own
// errors (PostgrestError, StorageError) pass through unchanged. Writes are sequences of
// independent requests without a transaction: a failure stops the sequence and leaves the earlier
// steps in place, and running the same operation again continues the work.
//
// The operations may outlive the service object: their state is shared with the running
// coroutines, so an owner may drop its service while a request is in flight.

#include "models/browse_category_entry.h"
#include "models/deck_download_progress.h"
#include "models/deck_draft.h"
#include "models/deck_master_summary.h"
#include "models/deck_summary.h"
#include "models/deck_sync_result.h"
#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class SupabaseClient;
class GenerationJobService;
struct DeckCatalogueCore;

class SupabaseDeckService {
public:
    using ProgressCallback = std::function<void(const DeckDownloadProgress&)>;

    // The named arguments of updateDeckDetails; none (or a blank text) leaves a column as it is.
    struct DeckDetails {
        std::optional<QString> difficulty{};
        std::optional<QString> focus{};
        std::optional<QString> imageStyle{};
        std::optional<QString> language{};
        std::optional<QString> answerLanguage{};
        std::optional<QString> formatRules{};
        std::optional<DeckVisibility> visibility{};
    };

    // What the catalogue knows of one card's media.
    struct RemoteCardMeta {
        QString cardId{};
        std::optional<QString> imagePath{};
        std::optional<QString> audioPath{};
        std::optional<QString> masterCardId{};
        friend bool operator==(const RemoteCardMeta&, const RemoteCardMeta&) = default;
    };

    // Which cards a sync deletes (catalogue order) and inserts (local order): only card ids decide.
    struct CardDiff {
        QList<RemoteCardMeta> removed{};
        QList<FlashcardDraft> added{};
    };

    static constexpr int kPageSize = 200;
    static constexpr int kGoalPageSize = 24;
    // The deepest row a browse page may start at; the backend refuses later pages, so the lists
    // end there.
    static constexpr qint64 kBrowseMaxOffset = 5000;
    static constexpr int kCardInsertChunk = 150;
    // Ids per `in.(…)` filter, so a long list keeps each request's address short (about 2 KB).
    static constexpr int kIdChunk = 50;

    // `client` is the process's backend client, or none when the backend is not configured (every
    // operation then fails with "Missing Supabase configuration."). It must outlive the operations.
    explicit SupabaseDeckService(SupabaseClient* client);
    ~SupabaseDeckService();
    SupabaseDeckService(const SupabaseDeckService&) = delete;
    SupabaseDeckService& operator=(const SupabaseDeckService&) = delete;

    // Query core ---------------------------------------------------------------------------
    // The settings screen's connection test: one row of the decks table, then of the cards table.
    QCoro::Task<> validateConnection();
    DeckSchemaSupport currentSchemaSupport() const;

    // Browse and search --------------------------------------------------------------------
    // Public decks whose category holds every search token, else whose topic holds the whole
    // text; newest first, at most `limit`. A blank text gives nothing without a request.
    QCoro::Task<QList<DeckSummary>> searchPublicDecks(QString text, qint64 limit);
    // One page of kPageSize decks, newest first.
    QCoro::Task<QList<DeckSummary>> fetchDeckSummaries(DeckRemoteFilter filter, qint64 offset = 0);
    QCoro::Task<QList<DeckSummary>> fetchBrowseDecksByCategory(QString categoryPath, qint64 pageSize, qint64 offset,
                                                               std::optional<QString> query = std::nullopt);
    QCoro::Task<QList<BrowseCategoryEntry>> fetchBrowseGoals(qint64 offset, std::optional<QString> search);

    // Download ------------------------------------------------------------------------------
    // The whole deck with its media bytes, carrying `deckId` as its remote id. `onProgress` is
    // called synchronously after the card texts of each card and after each media file.
    QCoro::Task<DeckDraft> fetchDeckById(QString deckId, ProgressCallback onProgress = {});

    // Upload and sync -----------------------------------------------------------------------
    // A deck with a remote id is synced instead (and queues no preview).
    QCoro::Task<DeckUploadResult> uploadDeck(DeckDraft deck);
    QCoro::Task<DeckSyncResult> syncDeck(DeckDraft deck);
    // Replaces the images of `cards` (those with image bytes); `knownIndexes` maps card id to its
    // card_index where the caller knows it, the rest are looked up.
    QCoro::Task<> updateCardImages(QString deckId, QList<FlashcardDraft> cards, QHash<QString, qint64> knownIndexes = {});

    // Edits, deletes and masters -----------------------------------------------------------
    // Who may change or delete a catalogue deck is the server's decision: an edit or a delete
    // that the server's access rules turn into no change fails with a message saying so.
    QCoro::Task<> updateDeckDetails(QString deckId, DeckDetails details);
    QCoro::Task<> updateVisibility(QString deckId, DeckVisibility visibility);
    QCoro::Task<> updateCategory(QString categoryPath, QString deckId);
    QCoro::Task<> updateDeckMetadata(QString deckId, std::optional<QString> category = std::nullopt,
                                     std::optional<QString> topic = std::nullopt);
    QCoro::Task<> updateDeckTitleForMaster(QString deckId, QString masterId, QString title);
    // The deck, every deck copied from it (deepest first) and everything that hangs off each.
    QCoro::Task<> deleteDeck(QString deckId);
    QCoro::Task<> deleteMasterDecks(QString masterId);
    QCoro::Task<QList<DeckMasterSummary>> fetchMastersByTopic(QString topic);

    // Pure pieces, shared with the tests ----------------------------------------------------
    static DeckSummary parseSummary(const Json& row);
    static QString summaryColumns(const DeckSchemaSupport& support);
    // Whether `error` is a PostgREST error whose message names `column` as missing.
    static bool isMissingColumn(const std::exception& error, const QString& column);
    static bool isMissingColumnMessage(const QString& message, const QString& column);
    // Turns off the first still-supported flag whose column `message` names as missing; false
    // when none matches.
    static bool disableMissingColumn(DeckSchemaSupport& support, const QString& message);
    static QStringList extractSearchTokens(const QString& text);

    static Timestamp parseTimestamp(const Json& value);
    static std::optional<double> parseOptionalDouble(const Json& value);
    static std::optional<qint64> parseOptionalCount(const Json& value);
    static qint64 parseInteger(const Json& value);

    // The deck as its catalogue row describes it, without cards.
    static DeckDraft parseDeckRow(const Json& row, const QString& deckId);
    static std::optional<DeckGenerationSettings> parseGenerationSettings(const Json& value);
    static qint64 estimateDeckBaseBytes(const DeckDraft& deck);
    static qint64 estimateCardTextBytes(const Json& row);
    static QString flattenRuby(const Json& value);
    static qint64 stringBytes(const std::optional<QString>& text);
    // The card of a catalogue row, with the media downloaded for it.
    static FlashcardDraft parseCardRow(const Json& row, std::optional<QByteArray> image, std::optional<QByteArray> audio);

    static qint64 estimateDeckBytes(const DeckDraft& deck);
    static Json buildDeckPayload(const DeckDraft& deck, qint64 byteEstimate, const std::optional<QString>& userId,
                                 const DeckSchemaSupport& support);
    static Json buildCardRow(const QString& deckId, const FlashcardDraft& card, qint64 cardIndex,
                             const std::optional<QString>& imagePath, const std::optional<QString>& audioPath);
    static Json buildCardUpdateRows(const QString& deckId, const QList<FlashcardDraft>& cards);
    static QString safeCardId(const QString& cardId);
    static QString imagePath(const QString& deckId, const QString& cardId);
    static QString audioPath(const QString& deckId, const QString& cardId);
    static CardDiff diffCards(const QList<RemoteCardMeta>& remote, const QList<FlashcardDraft>& local);
    static RemoteCardMeta parseCardMeta(const Json& row);
    // Media a card removal takes along: never an image of a master card or under "masters/".
    static QStringList removableImagePaths(const QList<RemoteCardMeta>& cards);
    static QStringList removableAudioPaths(const QList<RemoteCardMeta>& cards);
    // `values` in consecutive pieces of at most `size`.
    static QList<QStringList> chunked(const QStringList& values, int size);

private:
    std::shared_ptr<DeckCatalogueCore> m_core;
};
