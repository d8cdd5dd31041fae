#pragma once
// The Browse tab's pure rules: the page metrics, the grid geometry, the three-level tree built from
// the flat goal index, the level headings, the cache and goal keys, the goal text and type of a
// category path, the accent colour of a category and whether a catalogue deck is already in the
// library. No widgets; the screen and the tests share them.

#include "models/browse_category_entry.h"
#include "models/auth_user.h"
#include "models/deck_library_item.h"
#include "models/deck_master_summary.h"
#include "models/deck_summary.h"
#include "models/study_goal.h"

#include <QColor>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace browse {

inline constexpr int kPageSize = 24;
inline constexpr int kScrollLoadDistance = 220;
inline constexpr int kCellSpacing = 12;

struct BrowseLayout {
    double width = 1200;
    bool isCompact = false;
    double horizontalInset = 40;
    double verticalInset = 36;
    std::optional<double> searchWidth{};  // none: the field fills its line

    static BrowseLayout forWidth(double width);
    double contentWidth() const { return width - 2 * horizontalInset; }
    // The search field's width: the content width (at least 220) on compact pages.
    double searchFieldWidth() const;
};

// Columns of every Browse grid for a content width, and the cells' width-to-height ratio.
int gridColumns(double contentWidth);
double gridCellAspect(int columns);
// The grid's height for `count` cells at `contentWidth`: its rows of whole-pixel cells (a cell's
// height rounded down) and the gaps between them.
int gridHeight(int count, double contentWidth);
// The same for cells in `columns` columns across `width` (a grid whose columns were chosen for the
// page's content width and whose cells share the width it was given).
int gridHeight(int count, int columns, double width);
// Cells of a placeholder grid without a number of its own.
inline int defaultShimmerCells(double contentWidth) { return 2 * gridColumns(contentWidth); }

// The tree.
QString goalRoot(const QString& path);
QList<BrowseCategoryEntry> buildRootNodes(const QList<BrowseCategoryEntry>& goals);
QList<BrowseCategoryEntry> buildGroupNodes(const QList<BrowseCategoryEntry>& goals, const QString& root);
QList<BrowseCategoryEntry> buildGoalNodesForGroup(const QList<BrowseCategoryEntry>& goals, const QString& groupPath);

enum class BrowseLevel { decks, search, roots, groups, goals };

struct BrowseSelection {
    std::optional<QString> query{};
    std::optional<QString> rootPath{};
    std::optional<QString> groupPath{};
    std::optional<QString> goalPath{};
    bool showingDecks = false;

    friend bool operator==(const BrowseSelection&, const BrowseSelection&) = default;
};

BrowseLevel levelOf(const BrowseSelection& selection);
QString currentBrowseLabel(const BrowseSelection& selection);
bool showsBackButton(const BrowseSelection& selection);
// The selection after Back.
BrowseSelection afterBack(BrowseSelection selection);

// Keys.
QString categoryCacheKey(const std::optional<QString>& query);
QString deckCacheKey(const std::optional<QString>& goalPath, const std::optional<QString>& query);
QString goalKey(StudyGoalType type, const QString& text);

// Goals from category paths.
StudyGoalType goalTypeForPath(const QString& path);
QString goalTextForGroup(const QString& path);
QString goalTextForGoal(const QString& path);

// What an add-goal badge asks for: none when the path has fewer than two segments.
struct GoalRequest {
    QString categoryPath;
    QString goalText;
    StudyGoalType type = StudyGoalType::Language;
    std::optional<QString> language{};
    std::optional<QString> skill{};
    std::optional<QString> topic{};

    friend bool operator==(const GoalRequest&, const GoalRequest&) = default;
};
std::optional<GoalRequest> goalRequestForGroup(const BrowseCategoryEntry& node);
std::optional<GoalRequest> goalRequestForGoal(const BrowseCategoryEntry& node);
// Whether the existing goal already carries every given detail (none or blank matches anything).
bool goalMatches(const StudyGoal& goal, const GoalRequest& request);

// Accent of a category tile: one of eight colours, stable across runs.
QColor accentForKey(const QString& key);

// The copy rule of a download: a copy unless the signed-in user owns the deck.
bool downloadsAsCopy(const DeckSummary& deck, const std::optional<QString>& userId);
bool isDeckAdded(const DeckSummary& deck, const QList<DeckLibraryItem>& library, const std::optional<QString>& userId);

// The library's catalogue ids, read once: answers isDeckAdded for any number of decks without
// reading the library again.
class LibraryIndex {
public:
    LibraryIndex() = default;
    explicit LibraryIndex(const QList<DeckLibraryItem>& library);
    bool contains(const DeckSummary& deck, const std::optional<QString>& userId) const;

private:
    QSet<QString> m_remoteIds;
    QSet<QString> m_sourceIds;
};
// How many library items isDeckAdded and LibraryIndex have read in this process (tests count it).
quint64 libraryItemsRead();

// Owner curation is offered to a signed-in user whose stored role is owner, unless they view the
// application as undercover boss.
bool canOwnerEdit(const std::optional<AuthUser>& user, const std::optional<UserRole>& roleOverride);
// The second line of a master in the selection list: skill, card count and image style (cut to
// 48 characters), joined with " • "; none without any of them.
std::optional<QString> formatMasterSummary(const DeckMasterSummary& master);

}  // namespace browse
