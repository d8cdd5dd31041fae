/*
 * Describes the console's layout as data: which cards each tab has, and which slots with their
 * headings each card holds. A single table, built on first use, feeds the lookups by tab and by
 * slot, and its order is the order in which cardsOf() returns cards. A new slot needs an entry in
 * that table, or slotSpec() and slotName() throw for it. The functions at the end give the entry
 * intervals and the width test, and do not use the table.
 */
#include "screens/admin/admin_layout.h"

#include <stdexcept>

namespace admin_layout {

QString tabLabel(AdminTab tab) {
    switch (tab) {
    case AdminTab::overview: return QStringLiteral("Overview");
    case AdminTab::content: return QStringLiteral("Content Ops");
    case AdminTab::generation: return QStringLiteral("Generation");
    case AdminTab::backend: return QStringLiteral("Backend");
    case AdminTab::users: return QStringLiteral("Users");
    case AdminTab::analytics: return QStringLiteral("Analytics");
    }
    // Reached only by a value the switch does not handle. With no default case there, compilers
    // can warn when a new tab lacks a label.
    return {};
}

// Written out by hand, so a new tab has to be added here as well as to tabLabel() and the card
// table.
QList<AdminTab> tabs() {
    return {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend, AdminTab::users, AdminTab::analytics};
}

namespace {

// For a slot that needs no heading, description or divider of its own, as when it is the only one
// in its card and the card's title already names it.
SlotSpec single(AdminSlot slot, const char* name) { return SlotSpec{slot, QString::fromLatin1(name), {}, {}, false}; }

// Headings and descriptions are read as UTF-8, so they may hold characters beyond Latin-1; the
// slot name is read as Latin-1 and should stay plain ASCII.
SlotSpec tool(AdminSlot slot, const char* name, const char* heading, const char* description, bool divider = false) {
    return SlotSpec{slot, QString::fromLatin1(name), QString::fromUtf8(heading), QString::fromUtf8(description), divider};
}

// The braces fill CardSpec and SlotSpec by position, so reordering the fields of either struct
// would put these values in the wrong places. Cards of one tab keep the order in which they are
// appended here.
QList<CardSpec> buildCards() {
    QList<CardSpec> out;
    // The nullopt means that this card has no header button; cards with one give its icon name and
    // its text.
    out << CardSpec{AdminTab::overview, QStringLiteral("adminAi"), QStringLiteral("Admin AI"),
                    QStringLiteral("Draft admin commands with approval."), std::nullopt,
                    {single(AdminSlot::adminAi, "adminAi")}};
    // The only card with several slots. The catalogue comes first without a heading, under the
    // card's own title, and the tools follow in list order. The two slots with an empty heading
    // and description are also the two that ask for a divider.
    out << CardSpec{
        AdminTab::content,
        QStringLiteral("deckCatalog"),
        QStringLiteral("Deck catalog"),
        QStringLiteral("Review existing decks before adding new ones."),
        HeaderButton{QStringLiteral("refresh"), QStringLiteral("Refresh deck list")},
        {
            single(AdminSlot::deckCatalog, "deckCatalog"),
            tool(AdminSlot::deckPreviewImages, "deckPreviewImages", "Deck preview images",
                 "Generate AI hero previews for decks missing them."),
            tool(AdminSlot::categoryCoverImages, "categoryCoverImages", "Category cover images",
                 "Set the visual style for category covers and generate candidates for review."),
            tool(AdminSlot::reviewCovers, "reviewCovers", "Review covers", ""),
            tool(AdminSlot::topicCoverageAdvisor, "topicCoverageAdvisor", "", "", true),
            tool(AdminSlot::masterLanguageBackfill, "masterLanguageBackfill", "Master language backfill",
                 "Generate text/audio variants for supported languages that are missing."),
            tool(AdminSlot::regenerateLanguageVariants, "regenerateLanguageVariants", "Regenerate language variants",
                 "Rebuild existing variants for selected languages to fix wrong-language output."),
            tool(AdminSlot::grammarCoverage, "grammarCoverage", "Grammar coverage",
                 "Track which grammar domains apply per language."),
            tool(AdminSlot::deckAuditResults, "deckAuditResults", "Deck audit results",
                 "Audit grammar decks against the coverage map and review issues here."),
            tool(AdminSlot::topicPolicy, "topicPolicy", "Topic policy",
                 "Block or warn on topics before they generate, with AI checks and rules."),
            tool(AdminSlot::testPolicy, "testPolicy", "Test policy",
                 "Run a dry-run evaluation without creating a deck or saving a decision."),
            tool(AdminSlot::masterDomainCleanup, "masterDomainCleanup", "Master domain cleanup",
                 "Use AI to merge overlapping master domains before syncing categories."),
            tool(AdminSlot::syncMasterCategories, "syncMasterCategories", "Sync master categories",
                 "Align deck categories with their master domain and skill."),
            tool(AdminSlot::categoryDomains, "categoryDomains", "Category domains", "Backfill domain labels for existing decks."),
            tool(AdminSlot::resetDomainCache, "resetDomainCache", "Reset domain cache",
                 "Clears cached domains for a language and skill, then rebuilds them."),
            tool(AdminSlot::categoryIntelligence, "categoryIntelligence", "", "", true),
        }};
    out << CardSpec{AdminTab::generation, QStringLiteral("appConfiguration"), QStringLiteral("App configuration"),
                    QStringLiteral("Edit models, pricing, and defaults stored in Supabase."),
                    HeaderButton{QStringLiteral("refresh"), QStringLiteral("Reload settings")},
                    {single(AdminSlot::appConfiguration, "appConfiguration")}};
    out << CardSpec{AdminTab::backend, QStringLiteral("backendControls"), QStringLiteral("Backend controls"),
                    QStringLiteral("Worker routing, autoscaling, and health."), std::nullopt,
                    {single(AdminSlot::backendControls, "backendControls")}};
    // The second card of the Backend tab: cardsOf(AdminTab::backend) returns the controls first
    // and then this queue.
    out << CardSpec{AdminTab::backend, QStringLiteral("backendQueue"), QStringLiteral("Backend queue"),
                    QStringLiteral("Inspect queued and running jobs."), std::nullopt,
                    {single(AdminSlot::backendQueue, "backendQueue")}};
    out << CardSpec{AdminTab::users, QStringLiteral("usersReports"), QStringLiteral("Users & reports"),
                    QStringLiteral("View accounts and review reported decks."), std::nullopt,
                    {single(AdminSlot::usersReports, "usersReports")}};
    out << CardSpec{AdminTab::analytics, QStringLiteral("analytics"), QStringLiteral("Analytics"),
                    QStringLiteral("Usage signals for the selected window."),
                    HeaderButton{QStringLiteral("refresh"), QStringLiteral("Refresh analytics")},
                    {single(AdminSlot::analytics, "analytics")}};
    return out;
}

}  // namespace

// The table is built at the first call and never changed afterwards, so references into it stay
// valid until the program's static objects are destroyed. C++ also guarantees that a local static
// is initialised once, even if threads race to the first call.
const QList<CardSpec>& cards() {
    static const QList<CardSpec> all = buildCards();
    return all;
}

// Returns copies in table order, and an empty list for a tab without cards.
QList<CardSpec> cardsOf(AdminTab tab) {
    QList<CardSpec> out;
    for (const auto& card : cards()) {
        if (card.tab == tab) out << card;
    }
    return out;
}

// Searches card by card and hands out a reference into the static table, not a copy. If a slot
// were listed twice, the first entry would win.
const SlotSpec& slotSpec(AdminSlot slot) {
    for (const auto& card : cards()) {
        for (const auto& spec : card.slotSpecs) {
            if (spec.slot == slot) return spec;
        }
    }
    // Every slot is expected to have an entry, so a miss is a mistake in the table and not a
    // condition for callers to handle.
    throw std::logic_error("admin slot without a card");
}

QString slotName(AdminSlot slot) { return slotSpec(slot).name; }

EntryInterval headerInterval() { return {0.0, 0.30}; }
EntryInterval tabStripInterval() { return {0.02, 0.32}; }
EntryInterval cardInterval(int index) { return {index * 0.02, index * 0.02 + 0.32}; }

// The limit is inclusive: a width of exactly kWideWidth is already wide.
bool isWide(int availableWidth) { return availableWidth >= kWideWidth; }

}  // namespace admin_layout
