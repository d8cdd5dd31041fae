#include "screens/admin/deck_catalog.h"

#include "screens/admin/admin_rules.h"
#include "screens/admin/deck_catalog_rules.h"
#include "services/supabase_deck_service.h"
#include "state/app_state.h"
#include "uikit/snackbar_host.h"
#include "utils/category_path.h"

#include <stdexcept>

namespace {


class ServiceCatalogBackend final : public DeckCatalogBackend {
public:
    explicit ServiceCatalogBackend(SupabaseDeckService* service) : m_service(service) {}
    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter filter, qint64 offset) override {
        co_return co_await m_service->fetchDeckSummaries(filter, offset);
    }
    QCoro::Task<> deleteDeck(QString deckId) override { co_await m_service->deleteDeck(deckId); }
    QCoro::Task<> updateCategory(QString categoryPath, QString deckId) override {
        co_await m_service->updateCategory(categoryPath, deckId);
    }

private:
    SupabaseDeckService* m_service;
};

}  // namespace

std::shared_ptr<DeckCatalogBackend> DeckCatalogBackend::over(SupabaseDeckService* service) {
    if (!service) return nullptr;
    return std::make_shared<ServiceCatalogBackend>(service);
}

DeckCatalog::DeckCatalog(std::shared_ptr<DeckCatalogBackend> backend, AppState* appState, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)), m_appState(appState) {}

DeckCatalog::~DeckCatalog() { m_lifetime.end(); }

QCoro::Task<> DeckCatalog::load() {
    if (!m_backend) {
        m_error = admin_rules::kNotConfigured;
        emit changed();
        co_return;
    }
    const auto guard = m_lifetime.guard();
    auto backend = m_backend;
    m_loading = true;
    m_error.reset();
    emit changed();
    try {
        auto page = co_await backend->fetchSummaries(DeckRemoteFilter::Public, 0);
        if (!guard) co_return;
        m_decks = deck_catalog_rules::sortedForCatalog(std::move(page));
        m_lookup = deck_catalog_rules::lookupKeys(m_decks);
    } catch (const std::exception& e) {
        if (!guard) co_return;
        m_error = failureMessage(QString::fromUtf8(e.what()));
    }
    m_loading = false;
    emit changed();
}

QCoro::Task<QList<DeckSummary>> DeckCatalog::fetchAll(DeckRemoteFilter filter) {
    QList<DeckSummary> out;
    if (!m_backend) co_return out;
    auto backend = m_backend;
    for (qint64 offset = 0;; offset += kPageSize) {
        const auto page = co_await backend->fetchSummaries(filter, offset);
        out << page;
        if (page.size() < kPageSize) break;
    }
    co_return out;
}

QList<DeckSummary> DeckCatalog::matchDecks(const QString& path, bool includeSubcategories,
                                           const std::optional<QString>& topic) const {
    return deck_catalog_rules::matchDecks(m_decks, path, includeSubcategories, topic);
}

void DeckCatalog::replaceSummaryCount(const QString& deckId, qint64 cardCount) {
    for (auto& deck : m_decks) {
        if (deck.deckId == deckId) {
            deck.cardCount = cardCount;
            emit changed();
            return;
        }
    }
}

QCoro::Task<bool> DeckCatalog::deleteDeck(DeckSummary deck) {
    if (m_deletingDeckId) co_return false;
    if (!m_backend) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    const auto guard = m_lifetime.guard();
    auto backend = m_backend;
    m_deletingDeckId = deck.deckId;
    emit changed();
    try {
        co_await backend->deleteDeck(deck.deckId);
    } catch (...) {
        if (guard) {
            m_deletingDeckId.reset();
            emit changed();
        }
        throw;
    }
    if (!guard) co_return true;
    m_deletingDeckId.reset();
    forgetDeleted(deck);
    co_return true;
}

QCoro::Task<> DeckCatalog::deletePlanDeck(DeckSummary deck) {
    if (!m_backend) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    const auto guard = m_lifetime.guard();
    auto backend = m_backend;
    co_await backend->deleteDeck(deck.deckId);
    if (guard) forgetDeleted(deck);
}

void DeckCatalog::forgetDeleted(const DeckSummary& deck) {
    m_decks.removeIf([&](const DeckSummary& d) { return d.deckId == deck.deckId; });
    m_lookup.remove(deck_catalog_rules::lookupKey(deck));
    removeLocalDecks(deck.deckId);
    emit changed();
}

QCoro::Task<bool> DeckCatalog::updateCategory(DeckSummary deck, QString newPath) {
    if (m_editingDeckId) co_return false;
    if (!m_backend) throw std::runtime_error(admin_rules::kNotConfigured.toStdString());
    const QString oldPath = CategoryPath::normalize(deck.category.value_or(QString()));
    const QString path = CategoryPath::normalize(newPath);
    if (path == oldPath) co_return false;
    const auto guard = m_lifetime.guard();
    auto backend = m_backend;
    m_editingDeckId = deck.deckId;
    emit changed();
    try {
        co_await backend->updateCategory(path, deck.deckId);
    } catch (...) {
        if (guard) {
            m_editingDeckId.reset();
            emit changed();
        }
        throw;
    }
    if (!guard) co_return true;
    for (auto& d : m_decks) {
        if (d.deckId == deck.deckId) {
            d.category = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
            break;
        }
    }
    m_lookup.remove(deck_catalog_rules::lookupKey(deck));
    m_lookup.insert(admin_rules::buildLookupKey(path, deck.topic));
    m_editingDeckId.reset();
    emit changed();
    co_return true;
}

void DeckCatalog::removeLocalDecks(const QString& deckId) {
    if (!m_appState) return;
    for (const auto& item : m_appState->decks()) {
        if (item.remoteId == deckId || item.sourceDeckId == deckId) m_appState->removeDeck(item);
    }
}
