#pragma once
// The console's own view of the public catalogue: the newest public decks (one page, at most 200)
// with their lookup keys. The catalogue list shows it; the planner matches category paths against
// it, the run queue skips topics whose key it holds, and the plan executor updates it in place.
// A successful load replaces it; edits and deletes keep it in step until the next load.

#include "models/browse_category_entry.h"
#include "models/deck_summary.h"
#include "platform/async.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AppState;
class SupabaseDeckService;

// The three catalogue requests the console makes, so tests can answer them.
class DeckCatalogBackend {
public:
    virtual ~DeckCatalogBackend() = default;
    // One page of at most 200 summaries of the filter, newest first.
    virtual QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter filter, qint64 offset) = 0;
    virtual QCoro::Task<> deleteDeck(QString deckId) = 0;
    virtual QCoro::Task<> updateCategory(QString categoryPath, QString deckId) = 0;

    // Over the deck service; the service must outlive the backend.
    static std::shared_ptr<DeckCatalogBackend> over(SupabaseDeckService* service);
};

class DeckCatalog final : public QObject {
    Q_OBJECT

public:
    static constexpr int kPageSize = 200;

    // Without a backend every operation reports "Supabase is not configured.".
    DeckCatalog(std::shared_ptr<DeckCatalogBackend> backend, AppState* appState, QObject* parent = nullptr);
    ~DeckCatalog() override;

    bool hasBackend() const { return bool(m_backend); }
    const QList<DeckSummary>& decks() const { return m_decks; }
    const QSet<QString>& lookup() const { return m_lookup; }
    bool isLoading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& deletingDeckId() const { return m_deletingDeckId; }
    const std::optional<QString>& editingDeckId() const { return m_editingDeckId; }
    bool isBusy(const QString& deckId) const { return m_deletingDeckId == deckId || m_editingDeckId == deckId; }

    // Replaces the list by the first page of public decks; a failure keeps the previous list and
    // sets the error. Never fails.
    QCoro::Task<> load();
    // Every summary of the filter, page by page. Fails as the backend fails; empty without one.
    QCoro::Task<QList<DeckSummary>> fetchAll(DeckRemoteFilter filter);

    QList<DeckSummary> matchDecks(const QString& path, bool includeSubcategories, const std::optional<QString>& topic) const;
    void replaceSummaryCount(const QString& deckId, qint64 cardCount);

    // The backend deletes; the caller confirmed. On success the deck leaves the list, its key leaves
    // the lookup and its local copies leave the library. Fails as the backend fails; refuses a
    // second delete while one runs (returns false).
    QCoro::Task<bool> deleteDeck(DeckSummary deck);
    // The same delete for the plan executor, which runs one command at a time of its own and does
    // not wait for a delete of the catalogue list: no refusal, and the list's busy deck is left
    // alone. Fails as the backend fails.
    QCoro::Task<> deletePlanDeck(DeckSummary deck);
    // Files the deck under the normalised path; false when nothing was sent (unchanged path or an
    // edit already running). Fails as the backend fails.
    QCoro::Task<bool> updateCategory(DeckSummary deck, QString newPath);
    // Every library item that is the deck or was downloaded from it.
    void removeLocalDecks(const QString& deckId);

signals:
    void changed();

private:
    // A deleted deck leaves the list, the lookup keys and the library.
    void forgetDeleted(const DeckSummary& deck);

    LifetimeToken m_lifetime;
    std::shared_ptr<DeckCatalogBackend> m_backend;
    AppState* m_appState;
    QList<DeckSummary> m_decks;
    QSet<QString> m_lookup;
    bool m_loading = false;
    std::optional<QString> m_error;
    std::optional<QString> m_deletingDeckId;
    std::optional<QString> m_editingDeckId;
};
