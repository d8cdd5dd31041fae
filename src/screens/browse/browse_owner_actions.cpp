// The Browse owner's curation: the deck sheet's twelve actions, deleting every deck of a goal
// category, and deleting a whole master. Every action stops when the screen goes away while it
// waits; every failing call shows the server's words, never a success.
//
// Arguments of awaited calls are named locals, never temporaries: GCC 12 may destroy a temporary
// of an awaited call twice.

#include "screens/browse/browse_screen.h"
#include "screens/browse/owner_prompts.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/confirm.h"
#include "uikit/snackbar_host.h"
#include "utils/category_path.h"

#include <exception>

using namespace owner_prompts;

namespace {

QString errorOf(const std::exception& error) { return failureMessage(QString::fromUtf8(error.what())); }

const QString kConnectToEdit = QStringLiteral("Connect Supabase to edit decks.");
const QString kConnectToDelete = QStringLiteral("Connect Supabase to delete decks.");

struct ActionRow {
    BrowseScreen::DeckOwnerAction action;
    SheetRow row;
};

const QList<ActionRow>& deckActionRows() {
    using A = BrowseScreen::DeckOwnerAction;
    static const QList<ActionRow> rows = {
        {A::title, {QStringLiteral("edit"), QStringLiteral("Edit title")}},
        {A::category, {QStringLiteral("tune"), QStringLiteral("Edit categories")}},
        {A::recomputeDomain, {QStringLiteral("auto_fix_high"), QStringLiteral("Re-run categorization")}},
        {A::languages, {QStringLiteral("translate"), QStringLiteral("Edit languages")}},
        {A::difficulty, {QStringLiteral("school"), QStringLiteral("Edit difficulty")}},
        {A::visibility, {QStringLiteral("visibility"), QStringLiteral("Edit visibility")}},
        {A::imageStyle, {QStringLiteral("palette"), QStringLiteral("Edit image style")}},
        {A::formatRules, {QStringLiteral("rule"), QStringLiteral("Edit format rules")}},
        {A::focus, {QStringLiteral("notes"), QStringLiteral("Edit focus")}},
        {A::preview, {QStringLiteral("refresh"), QStringLiteral("Regenerate preview image")}},
        {A::deleteDeck, {QStringLiteral("delete_outline"), QStringLiteral("Delete deck"), {}, true}},
        {A::deleteMaster, {QStringLiteral("delete_forever"), QStringLiteral("Delete all variants"), {}, true}},
    };
    return rows;
}

DeckSummary copyDeckSummary(DeckSummary deck, std::optional<QString> topic, std::optional<QString> category,
                            std::optional<QString> difficulty, std::optional<DeckVisibility> visibility) {
    if (topic) deck.topic = *topic;
    if (category) deck.category = *category;
    if (difficulty) deck.difficulty = *difficulty;
    if (visibility) deck.visibility = *visibility;
    return deck;
}

// The prompt of the focus, format rules and image style edits, with the deck's current value.
TextPrompt deckTextPrompt(BrowseScreen::DeckOwnerAction action, const DeckDraft& draft) {
    using A = BrowseScreen::DeckOwnerAction;
    if (action == A::imageStyle) {
        return {QStringLiteral("Edit image style"), QStringLiteral("Flat sticker illustration..."), draft.imageStyle.value_or(QString()),
                std::nullopt, 2};
    }
    if (action == A::formatRules) {
        return {QStringLiteral("Edit format rules"), QStringLiteral("Question must be..."), draft.formatRules.value_or(QString()),
                std::nullopt, 3};
    }
    return {QStringLiteral("Edit focus"), QStringLiteral("Focus instructions"), draft.focus.value_or(QString()), std::nullopt, 2};
}

QString deckTextDoneMessage(BrowseScreen::DeckOwnerAction action) {
    using A = BrowseScreen::DeckOwnerAction;
    if (action == A::imageStyle) return QStringLiteral("Updated image style.");
    if (action == A::formatRules) return QStringLiteral("Updated format rules.");
    return QStringLiteral("Updated focus.");
}

QList<SheetRow> visibilityRows() {
    return {{QStringLiteral("lock"), QStringLiteral("Private")}, {QStringLiteral("public"), QStringLiteral("Public")}};
}

QList<SheetRow> categoryRows(const BrowseCategoryEntry& entry) {
    return {{QStringLiteral("delete"), QStringLiteral("Delete all decks in goal"), entry.categoryPath, true}};
}

}  // namespace

bool BrowseScreen::canOwnerEdit() const { return m_auth && browse::canOwnerEdit(m_auth->user(), m_auth->roleOverride()); }

QCoro::Task<> BrowseScreen::showOwnerDeckActions(DeckSummary deck) {
    if (!canOwnerEdit()) co_return;
    const auto guard = m_lifetime.guard();
    QList<SheetRow> rows;
    for (const ActionRow& r : deckActionRows()) rows << r.row;
    const QString sheetName = QStringLiteral("browse.deckSheet");
    const std::optional<int> chosen = co_await chooseFromSheet(this, rows, sheetName);
    if (!chosen || !guard) co_return;
    const DeckOwnerAction action = deckActionRows().at(*chosen).action;
    co_await runOwnerDeckAction(action, deck);
}

QCoro::Task<> BrowseScreen::runOwnerDeckAction(DeckOwnerAction action, DeckSummary deck) {
    // The sheet may have stayed open across a change of sign-in.
    if (!canOwnerEdit()) co_return;
    switch (action) {
    case DeckOwnerAction::title: co_await editTitle(deck); break;
    case DeckOwnerAction::category: co_await editCategory(deck); break;
    case DeckOwnerAction::recomputeDomain: co_await recomputeDomain(deck); break;
    case DeckOwnerAction::languages: co_await editLanguages(deck); break;
    case DeckOwnerAction::difficulty: co_await editDifficulty(deck); break;
    case DeckOwnerAction::visibility: co_await editVisibility(deck); break;
    case DeckOwnerAction::imageStyle:
    case DeckOwnerAction::formatRules:
    case DeckOwnerAction::focus: co_await editDeckText(action, deck); break;
    case DeckOwnerAction::preview: co_await regeneratePreview(deck); break;
    case DeckOwnerAction::deleteDeck: co_await deleteDeck(deck); break;
    case DeckOwnerAction::deleteMaster: co_await handleDeleteMaster(deck); break;
    }
}

void BrowseScreen::replaceDeckSummary(const DeckSummary& deck) {
    QList<DeckSummary> decks = m_decks;
    for (DeckSummary& d : decks) {
        if (d.deckId == deck.deckId) d = deck;
    }
    setDeckList(decks);
    changed();
    refreshBrowse({.force = true});
}

void BrowseScreen::replaceDeckSummariesForMaster(const QString& masterId, const QString& title) {
    QList<DeckSummary> decks = m_decks;
    for (DeckSummary& d : decks) {
        if (d.masterId == masterId) d.topic = title;
    }
    setDeckList(decks);
    changed();
    refreshBrowse({.force = true});
}

QCoro::Task<std::optional<DeckDraft>> BrowseScreen::fetchDeckDetails(DeckSummary deck) {
    if (!m_backend) {
        message(kConnectToEdit);
        co_return std::nullopt;
    }
    const auto guard = m_lifetime.guard();
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        const BrowseBackend::ProgressCallback noProgress;
        DeckDraft draft = co_await backend->fetchDeck(deck.deckId, noProgress);
        co_return draft;
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
    co_return std::nullopt;
}

QCoro::Task<> BrowseScreen::editTitle(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const TextPrompt prompt{QStringLiteral("Edit deck title"), QStringLiteral("Deck title"), deck.topic};
    const std::optional<QString> title = co_await promptTextInput(this, prompt);
    if (!title || title->isEmpty() || !guard) co_return;
    const QString masterId = deck.masterId.value_or(QString()).trimmed();
    bool allVariants = false;
    if (!masterId.isEmpty()) {
        const std::optional<bool> scope = co_await promptRenameScope(this);
        if (!scope || !guard) co_return;
        allVariants = *scope;
    }
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        if (allVariants) {
            co_await backend->updateDeckTitleForMaster(deck.deckId, masterId, *title);
            if (!guard) co_return;
            replaceDeckSummariesForMaster(masterId, *title);
            message(QStringLiteral("Updated all variants."));
        } else {
            const std::optional<QString> keepCategory;
            const std::optional<QString> newTitle = *title;
            co_await backend->updateDeckMetadata(deck.deckId, keepCategory, newTitle);
            if (!guard) co_return;
            replaceDeckSummary(copyDeckSummary(deck, *title, std::nullopt, std::nullopt, std::nullopt));
            message(QStringLiteral("Updated deck title."));
        }
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::editCategory(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const TextPrompt prompt{QStringLiteral("Edit deck categories"), QStringLiteral("Languages > French > Vocabulary"),
                            deck.category.value_or(QString()), QStringLiteral("Leave blank to clear the category.")};
    const std::optional<QString> text = co_await promptTextInput(this, prompt);
    if (!text || !guard) co_return;
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        // A blank entry clears the category on the server; the local copy keeps its old one until the reload.
        const std::optional<QString> category = *text;
        const std::optional<QString> keepTopic;
        co_await backend->updateDeckMetadata(deck.deckId, category, keepTopic);
        if (!guard) co_return;
        const QString normalized = CategoryPath::normalize(*text);
        replaceDeckSummary(copyDeckSummary(deck, std::nullopt, normalized.isEmpty() ? std::nullopt : std::optional<QString>(normalized),
                                           std::nullopt, std::nullopt));
        message(QStringLiteral("Updated deck categories."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::queueMaintenanceJob(DeckSummary deck, QString jobType, Json request, QString signInMessage,
                                                QString doneMessage) {
    const std::optional<QString> user = userId();
    if (!user || user->isEmpty()) {
        message(signInMessage);
        co_return;
    }
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        const QString userIdText = *user;
        co_await backend->enqueueJob(request, userIdText, deck.deckId, jobType);
        if (!guard) co_return;
        if (jobType == QStringLiteral("deck_preview")) backend->invalidatePreview(deck.deckId);
        message(doneMessage);
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::recomputeDomain(DeckSummary deck) {
    Json request{{"deck_id", deck.deckId}, {"missing_only", false}};
    return queueMaintenanceJob(std::move(deck), QStringLiteral("domain_backfill"), std::move(request),
                               QStringLiteral("Sign in to refresh categorization."), QStringLiteral("Queued categorization refresh."));
}

QCoro::Task<> BrowseScreen::regeneratePreview(DeckSummary deck) {
    Json request{{"deck_id", deck.deckId}, {"force", true}};
    return queueMaintenanceJob(std::move(deck), QStringLiteral("deck_preview"), std::move(request),
                               QStringLiteral("Sign in to regenerate previews."), QStringLiteral("Queued preview refresh."));
}

QCoro::Task<> BrowseScreen::editLanguages(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const std::optional<DeckDraft> draft = co_await fetchDeckDetails(deck);
    if (!draft || !guard) co_return;
    const std::optional<LanguageSelection> selection = co_await promptLanguageInput(this, draft->language, draft->answerLanguage);
    if (!selection || !guard) co_return;
    if (selection->language.isEmpty()) {
        message(QStringLiteral("Learning language is required."));
        co_return;
    }
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        BrowseBackend::DeckDetails details;
        details.language = selection->language;
        details.answerLanguage = selection->answerLanguage;  // none: the deck keeps its answer language
        co_await backend->updateDeckDetails(deck.deckId, details);
        if (!guard) co_return;
        message(QStringLiteral("Updated languages."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::editDifficulty(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const TextPrompt prompt{QStringLiteral("Edit difficulty"), QStringLiteral("Beginner"), deck.difficulty};
    const std::optional<QString> text = co_await promptTextInput(this, prompt);
    if (!text || text->isEmpty() || !guard) co_return;
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        BrowseBackend::DeckDetails details;
        details.difficulty = *text;
        co_await backend->updateDeckDetails(deck.deckId, details);
        if (!guard) co_return;
        replaceDeckSummary(copyDeckSummary(deck, std::nullopt, std::nullopt, *text, std::nullopt));
        message(QStringLiteral("Updated difficulty."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::editVisibility(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const QList<SheetRow> rows = visibilityRows();
    const QString sheetName = QStringLiteral("browse.visibilitySheet");
    const std::optional<int> chosen = co_await chooseFromSheet(this, rows, sheetName);
    if (!chosen || !guard) co_return;
    const DeckVisibility visibility = *chosen == 0 ? DeckVisibility::Private : DeckVisibility::Public;
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        BrowseBackend::DeckDetails details;
        details.visibility = visibility;
        co_await backend->updateDeckDetails(deck.deckId, details);
        if (!guard) co_return;
        replaceDeckSummary(copyDeckSummary(deck, std::nullopt, std::nullopt, std::nullopt, visibility));
        message(QStringLiteral("Updated visibility."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::editDeckText(DeckOwnerAction action, DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const std::optional<DeckDraft> draft = co_await fetchDeckDetails(deck);
    if (!draft || !guard) co_return;
    const TextPrompt prompt = deckTextPrompt(action, *draft);
    const QString done = deckTextDoneMessage(action);
    const std::optional<QString> text = co_await promptTextInput(this, prompt);
    if (!text || !guard) co_return;
    if (!m_backend) {
        message(kConnectToEdit);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        // A blank value is skipped by the update, so the deck keeps what it had.
        BrowseBackend::DeckDetails details;
        if (action == DeckOwnerAction::imageStyle) details.imageStyle = *text;
        else if (action == DeckOwnerAction::formatRules) details.formatRules = *text;
        else details.focus = *text;
        co_await backend->updateDeckDetails(deck.deckId, details);
        if (!guard) co_return;
        message(done);
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::deleteDeck(DeckSummary deck) {
    const auto guard = m_lifetime.guard();
    const QString title = QStringLiteral("Delete deck");
    const QString text = QStringLiteral("Delete \"%1\" permanently?").arg(deck.topic);
    const QString label = QStringLiteral("Delete");
    const bool confirmed = co_await confirm(this, title, text, label);
    if (!confirmed || !guard) co_return;
    if (!m_backend) {
        message(kConnectToDelete);
        co_return;
    }
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        co_await backend->deleteDeck(deck.deckId);
        if (!guard) co_return;
        QList<DeckSummary> decks = m_decks;
        decks.removeIf([&](const DeckSummary& d) { return d.deckId == deck.deckId; });
        setDeckList(decks);
        changed();
        refreshBrowse({.force = true});
        message(QStringLiteral("Deleted deck."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}

QCoro::Task<> BrowseScreen::showOwnerCategoryActions(BrowseCategoryEntry entry) {
    if (!canOwnerEdit()) co_return;
    const auto guard = m_lifetime.guard();
    const QList<SheetRow> rows = categoryRows(entry);
    const QString sheetName = QStringLiteral("browse.categorySheet");
    const std::optional<int> chosen = co_await chooseFromSheet(this, rows, sheetName);
    if (!chosen || !guard) co_return;
    co_await handleDeleteCategoryDecks(entry);
}

QCoro::Task<> BrowseScreen::handleDeleteCategoryDecks(BrowseCategoryEntry entry) {
    if (m_deletingCategoryDecks) co_return;
    if (!m_backend) {
        message(kConnectToDelete);
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const QString title = QStringLiteral("Delete decks");
    const QString text = QStringLiteral("Delete %1 decks under \"%2\"? This cannot be undone.").arg(entry.deckCount).arg(entry.categoryPath);
    const QString label = QStringLiteral("Delete");
    const bool confirmed = co_await confirm(this, title, text, label);
    if (!confirmed || !guard) co_return;
    // A second deletion confirmed while the first dialog was open does nothing.
    if (m_deletingCategoryDecks) co_return;
    m_deletingCategoryDecks = true;
    changed();
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    try {
        QList<DeckSummary> gathered;
        for (qint64 offset = 0;;) {
            const std::optional<QString> noQuery;
            const QList<DeckSummary> page = co_await backend->fetchDeckPage(entry.categoryPath, kCategoryGatherPage, offset, noQuery);
            if (page.isEmpty()) break;
            gathered += page;
            if (page.size() < kCategoryGatherPage) break;
            offset += page.size();
        }
        for (const DeckSummary& deck : std::as_const(gathered)) co_await backend->deleteDeck(deck.deckId);
        if (!guard) co_return;
        message(QStringLiteral("Deleted %1 decks.").arg(gathered.size()));
        m_deletingCategoryDecks = false;
        changed();
        refreshBrowse({.resetPath = true});
        co_return;
    } catch (const std::exception& error) {
        if (!guard) co_return;
        message(errorOf(error));
    }
    m_deletingCategoryDecks = false;
    changed();
}

QCoro::Task<> BrowseScreen::handleDeleteMaster(DeckSummary deck) {
    if (!m_backend) {
        message(kConnectToDelete);
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const std::shared_ptr<BrowseBackend> backend = m_backend;
    QString masterId = deck.masterId.value_or(QString()).trimmed();
    if (masterId.isEmpty()) {
        QList<DeckMasterSummary> masters;
        try {
            const QString topic = deck.topic.trimmed();
            masters = co_await backend->fetchMastersByTopic(topic);
        } catch (const std::exception& error) {
            // The lookup failing is told like every other failure, not taken for "no master".
            if (guard) message(errorOf(error));
            co_return;
        }
        if (!guard) co_return;
        if (masters.isEmpty()) {
            message(QStringLiteral("No master found for this topic."));
            co_return;
        }
        if (masters.size() == 1) {
            masterId = masters.first().id;
        } else {
            const std::optional<DeckMasterSummary> chosen = co_await promptMasterSelection(this, masters);
            if (!chosen || !guard) co_return;
            masterId = chosen->id;
        }
    }
    const QString title = QStringLiteral("Delete all variants");
    const QString text = QStringLiteral("Delete \"%1\" for every language? This removes all variants and shared data.").arg(deck.topic);
    const QString label = QStringLiteral("Delete all");
    const bool confirmed = co_await confirm(this, title, text, label);
    if (!confirmed || !guard) co_return;
    try {
        co_await backend->deleteMasterDecks(masterId);
        if (!guard) co_return;
        QList<DeckSummary> decks = m_decks;
        decks.removeIf([&](const DeckSummary& d) { return d.deckId == deck.deckId || d.masterId == masterId; });
        setDeckList(decks);
        changed();
        refreshBrowse({.force = true});
        message(QStringLiteral("Deleted all variants."));
    } catch (const std::exception& error) {
        if (guard) message(errorOf(error));
    }
}
