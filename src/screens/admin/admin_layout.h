#pragma once
// Where everything of the administration console stands: its six tabs, the cards of each tab with
// their titles, subtitles and header buttons, and the slots inside the cards that the console's
// sections fill. The order of these tables is the order on screen; a section that is not part of
// this build leaves its slot empty, so later sections drop in without moving anything.

#include <QList>
#include <QString>

#include <optional>

enum class AdminTab { overview, content, generation, backend, users, analytics };

// One slot per section of the console, in screen order. The "Deck catalog" card holds the
// catalogue list and the content tools one below the other; every other card holds one section.
enum class AdminSlot {
    adminAi,                     // Overview: the planner and its plan executor
    deckCatalog,                 // the catalogue list and tree
    deckPreviewImages,
    categoryCoverImages,
    reviewCovers,
    topicCoverageAdvisor,        // after a divider
    masterLanguageBackfill,
    regenerateLanguageVariants,
    grammarCoverage,
    deckAuditResults,
    topicPolicy,
    testPolicy,
    masterDomainCleanup,
    syncMasterCategories,
    categoryDomains,
    resetDomainCache,
    categoryIntelligence,        // after a divider
    appConfiguration,
    backendControls,
    backendQueue,
    usersReports,
    analytics,
};

namespace admin_layout {

inline constexpr int kTabCount = 6;
// The console is wide from this width of the room it is given (job list height, chart grid).
inline constexpr int kWideWidth = 1100;
inline constexpr int kEntryDurationMs = 1100;

QString tabLabel(AdminTab tab);
QList<AdminTab> tabs();

struct HeaderButton {
    QString icon;
    QString tooltip;
};

struct SlotSpec {
    AdminSlot slot;
    QString name;                 // object-name part: "admin.slot.<name>"
    QString heading;              // sub-section heading inside the "Deck catalog" card, else empty
    QString description;          // its muted description line, else empty
    bool dividerBefore = false;
};

struct CardSpec {
    AdminTab tab;
    QString name;                 // object-name part: "admin.card.<name>"
    QString title;
    QString subtitle;
    std::optional<HeaderButton> headerButton;
    QList<SlotSpec> slotSpecs;
};

// Every card of the console in screen order (cards of one tab stand together).
const QList<CardSpec>& cards();
QList<CardSpec> cardsOf(AdminTab tab);
const SlotSpec& slotSpec(AdminSlot slot);
QString slotName(AdminSlot slot);

// The share of the entry animation over which a piece fades and slides in.
struct EntryInterval {
    double start;
    double end;
};
EntryInterval headerInterval();
EntryInterval tabStripInterval();
EntryInterval cardInterval(int index);

bool isWide(int availableWidth);

}  // namespace admin_layout
