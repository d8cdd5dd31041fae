/*
 * Turns a flat list of category entries into the root, group and goal tiles of the Browse page,
 * and works out the sizes, labels, keys and goal requests that go with them. CategoryPath splits
 * paths into segments, and the first segment picks the rule for languages, study or the rest.
 * Navigation works on a BrowseSelection: levelOf ranks its fields, the label and the Back button
 * follow that ranking, and afterBack undoes one step. Apart from a counter of library items read,
 * no changing state is kept between calls.
 */
#include "screens/browse/browse_rules.h"

#include "utils/category_path.h"
#include "utils/text_hash.h"

#include <QMap>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace browse {

namespace {

bool isRoot(const QString& segment, const char* name) { return segment.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; }

std::optional<QString> nonBlank(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty()) return std::nullopt;
    return text;
}

}  // namespace

// A breakpoint belongs to the wider class: 640 is medium and 900 is wide. A width of 700 gives an
// inset of 20 and so a content width of 660. NaN or infinity is replaced by 1200 first, since it
// would otherwise spread into every size computed from it.
BrowseLayout BrowseLayout::forWidth(double width) {
    if (!std::isfinite(width)) width = 1200;
    BrowseLayout layout;
    layout.width = width;
    layout.isCompact = width < 640;
    const bool medium = !layout.isCompact && width < 900;
    layout.horizontalInset = layout.isCompact ? 16 : medium ? 20 : 40;
    layout.verticalInset = layout.isCompact ? 22 : medium ? 28 : 36;
    if (width >= 900) layout.searchWidth = 340;
    return layout;
}

double BrowseLayout::searchFieldWidth() const {
    if (isCompact || !searchWidth) return std::max(220.0, contentWidth());
    return *searchWidth;
}

int gridColumns(double contentWidth) { return contentWidth < 520 ? 2 : contentWidth < 820 ? 3 : 4; }

double gridCellAspect(int columns) { return columns == 2 ? 1.2 : 1.15; }

int gridHeight(int count, double contentWidth) { return gridHeight(count, gridColumns(contentWidth), contentWidth); }

int gridHeight(int count, int columns, double width) {
    // Besides giving an empty grid no height, this keeps zero columns out of the divisions below.
    if (count <= 0 || columns <= 0) return 0;
    // Rounds up without floating point: 7 cells in 3 columns give (7 + 2) / 3 = 3 rows, the last
    // one partly filled.
    const int rows = (count + columns - 1) / columns;
    // Only the gaps between columns are taken off. With 3 columns in 660 a cell is (660 - 24) / 3
    // = 212 wide and 184 high, so 3 rows take 3 * 184 + 2 * 12 = 576.
    const double cellWidth = (width - kCellSpacing * (columns - 1)) / columns;
    // Cells are whole pixels high (a cell's height rounded down), and rows a whole step apart:
    // the grid ends where its last row does, at any number of rows.
    const int cellHeight = int(std::floor(cellWidth / gridCellAspect(columns)));
    return rows * cellHeight + (rows - 1) * kCellSpacing;
}

QString goalRoot(const QString& path) {
    const QStringList segments = CategoryPath::parse(path);
    return segments.isEmpty() ? QStringLiteral("Other") : segments.first();
}

// Languages and Study always come first, even with zero counts; the remaining roots follow in key
// order. Two goals under Languages with 3 and 4 decks give one node with a deckCount of 7 and a
// childCount of 2.
QList<BrowseCategoryEntry> buildRootNodes(const QList<BrowseCategoryEntry>& goals) {
    const QString languages = QStringLiteral("Languages");
    const QString study = QStringLiteral("Study");
    auto node = [](const QString& name, qint64 decks, qint64 goalCount) {
        BrowseCategoryEntry entry;
        entry.categoryPath = name;
        entry.displayName = name;
        entry.key = name.toLower();
        entry.deckCount = decks;
        entry.childCount = goalCount;
        return entry;
    };
    if (goals.isEmpty()) return {node(languages, 0, 0), node(study, 0, 0)};
    // QMap orders its keys by plain code-unit comparison, which is the order the other roots take.
    QMap<QString, std::pair<qint64, qint64>> stats;
    for (const auto& goal : goals) {
        auto& s = stats[goalRoot(goal.categoryPath)];
        s.first += goal.deckCount;
        s.second += 1;
    }
    QList<BrowseCategoryEntry> nodes;
    for (const QString& fixed : {languages, study}) {
        const auto s = stats.value(fixed);
        nodes.append(node(fixed, s.first, s.second));
    }
    for (auto it = stats.cbegin(); it != stats.cend(); ++it) {
        if (it.key() == languages || it.key() == study) continue;
        nodes.append(node(it.key(), it.value().first, it.value().second));
    }
    return nodes;
}

// The root is matched without regard to case, but goals are merged into a group by exact path.
// Goals with a single segment have no group and are left out.
QList<BrowseCategoryEntry> buildGroupNodes(const QList<BrowseCategoryEntry>& goals, const QString& root) {
    QList<BrowseCategoryEntry> groups;
    for (const auto& goal : goals) {
        const QStringList segments = CategoryPath::parse(goal.categoryPath);
        if (segments.size() < 2 || segments.first().compare(root, Qt::CaseInsensitive) != 0) continue;
        const QString path = CategoryPath::join(segments.mid(0, 2));
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.categoryPath == path; });
        if (it == groups.end()) {
            BrowseCategoryEntry group;
            group.categoryPath = path;
            group.displayName = segments.at(1);
            group.key = path.toLower();
            groups.append(group);
            // append may move the list's storage, so the iterator is taken afresh before it is
            // used below.
            it = groups.end() - 1;
        }
        it->deckCount += goal.deckCount;
        it->childCount += 1;
    }
    // The stable sort keeps groups with equal deck counts in the order their first goal arrived,
    // so tiles do not swap places between redraws.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.deckCount > b.deckCount; });
    return groups;
}

QList<BrowseCategoryEntry> buildGoalNodesForGroup(const QList<BrowseCategoryEntry>& goals, const QString& groupPath) {
    const int n = int(CategoryPath::parse(groupPath).size());
    QList<BrowseCategoryEntry> nodes;
    for (const auto& goal : goals) {
        const QStringList segments = CategoryPath::parse(goal.categoryPath);
        // More segments than the group has are required, so an entry for the group itself is not
        // listed as its own goal. groupPath has to be spelled as CategoryPath::join gives it, as
        // in the nodes of buildGroupNodes.
        if (segments.size() > n && CategoryPath::join(segments.mid(0, n)) == groupPath) nodes.append(goal);
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.deckCount > b.deckCount; });
    return nodes;
}

// The order of the tests is the rule. Decks come before search because a goal opened from the
// results keeps its query, and closing it has to lead back to those results. An empty query counts
// as no search.
BrowseLevel levelOf(const BrowseSelection& s) {
    if (s.showingDecks) return BrowseLevel::decks;
    if (s.query && !s.query->isEmpty()) return BrowseLevel::search;
    if (!s.rootPath) return BrowseLevel::roots;
    if (!s.groupPath) return BrowseLevel::groups;
    return BrowseLevel::goals;
}

QString currentBrowseLabel(const BrowseSelection& s) {
    switch (levelOf(s)) {
    case BrowseLevel::decks: {
        if (!s.goalPath || s.goalPath->isEmpty()) return QStringLiteral("Decks");
        const QStringList segments = CategoryPath::parse(*s.goalPath);
        if (segments.isEmpty()) return *s.goalPath;
        if (segments.size() < 3) return segments.last();
        // Segments Languages, French, Vocabulary read "French • Vocabulary", since the third alone
        // would not tell which language it belongs to; segments past the third are not shown.
        if (isRoot(segments.first(), "languages") || isRoot(segments.first(), "study"))
            return segments.at(1) + QStringLiteral(" • ") + segments.at(2);
        return segments.last();
    }
    case BrowseLevel::search:
        return QStringLiteral("Search results");
    default:
        break;
    }
    if (s.groupPath) {
        const QStringList segments = CategoryPath::parse(*s.groupPath);
        if (segments.size() >= 2) return segments.at(1);
    }
    return s.rootPath ? *s.rootPath : QStringLiteral("All goals");
}

bool showsBackButton(const BrowseSelection& s) {
    if (s.showingDecks) return true;
    if (levelOf(s) == BrowseLevel::search) return false;
    return s.rootPath || s.groupPath;
}

// Takes one step per call: decks to the list behind them, then goals to groups to roots. The query
// is left alone, and at the roots the selection comes back unchanged.
BrowseSelection afterBack(BrowseSelection s) {
    if (s.showingDecks) {
        s.goalPath.reset();
        s.showingDecks = false;
    } else if (s.groupPath) {
        s.groupPath.reset();
    } else if (s.rootPath) {
        s.rootPath.reset();
    }
    return s;
}

QString categoryCacheKey(const std::optional<QString>& query) { return QStringLiteral("both|") + query.value_or(QString()); }

QString deckCacheKey(const std::optional<QString>& goalPath, const std::optional<QString>& query) {
    return QStringLiteral("both|") + goalPath.value_or(QString()) + QLatin1Char('|') + query.value_or(QString());
}

// Trimming and lower case make " French " and "french" one key, while the type keeps a language
// and a subject of the same name apart.
QString goalKey(StudyGoalType type, const QString& text) { return toString(type) + QLatin1Char('|') + text.trimmed().toLower(); }

StudyGoalType goalTypeForPath(const QString& path) {
    const QStringList segments = CategoryPath::parse(path);
    return !segments.isEmpty() && isRoot(segments.first(), "languages") ? StudyGoalType::Language : StudyGoalType::Subject;
}

QString goalTextForGroup(const QString& path) {
    const QStringList segments = CategoryPath::parse(path);
    return segments.size() < 2 ? path : segments.at(1);
}

// Languages, French, Vocabulary gives "French Vocabulary"; Study, Maths, Algebra gives "Algebra".
// For such paths goalRequestForGoal builds the same text, which lets a tile find the status stored
// under its request.
QString goalTextForGoal(const QString& path) {
    const QStringList segments = CategoryPath::parse(path);
    if (segments.size() < 2) return path;
    if (segments.size() >= 3 && isRoot(segments.first(), "languages")) return segments.at(1) + QLatin1Char(' ') + segments.at(2);
    if (segments.size() >= 3 && isRoot(segments.first(), "study")) return segments.at(2);
    return segments.last();
}

std::optional<GoalRequest> goalRequestForGroup(const BrowseCategoryEntry& node) {
    const QStringList segments = CategoryPath::parse(node.categoryPath);
    if (segments.size() < 2) return std::nullopt;
    GoalRequest request;
    request.categoryPath = CategoryPath::normalize(CategoryPath::join(segments.mid(0, 2)));
    request.goalText = segments.at(1);
    request.type = goalTypeForPath(node.categoryPath);
    if (isRoot(segments.first(), "languages")) request.language = segments.at(1);
    if (isRoot(segments.first(), "study")) request.topic = segments.at(1);
    return request;
}

std::optional<GoalRequest> goalRequestForGoal(const BrowseCategoryEntry& node) {
    const QStringList segments = CategoryPath::parse(node.categoryPath);
    if (segments.size() < 2) return std::nullopt;
    const bool languages = isRoot(segments.first(), "languages");
    const bool study = isRoot(segments.first(), "study");
    GoalRequest request;
    request.categoryPath = CategoryPath::normalize(node.categoryPath);
    if (languages && segments.size() >= 3) request.goalText = segments.at(1) + QLatin1Char(' ') + segments.at(2);
    else if (study && segments.size() >= 3) request.goalText = segments.at(2);
    else request.goalText = node.displayName;
    request.type = goalTypeForPath(node.categoryPath);
    if (languages) request.language = segments.at(1);
    if (languages && segments.size() >= 3) request.skill = segments.at(2);
    if (study && segments.size() >= 3) request.topic = segments.at(2);
    return request;
}

bool goalMatches(const StudyGoal& goal, const GoalRequest& request) {
    auto matches = [](const std::optional<QString>& given, const std::optional<QString>& own) {
        // Only details the request gives are compared, and then exactly, with case and spaces. A
        // goal lacking a requested detail does not match, which makes the caller update it.
        if (!nonBlank(given)) return true;
        return own && !own->isEmpty() && *own == *given;
    };
    return matches(request.categoryPath, goal.categoryPath) && matches(request.language, goal.language) &&
           matches(request.skill, goal.skill) && matches(request.topic, goal.topic);
}

QColor accentForKey(const QString& key) {
    static const QList<QColor> accents = {QColor(0x2B, 0xB3, 0xA4), QColor(0xF2, 0xC1, 0x4E), QColor(0x7E, 0x8E, 0xF1),
                                          QColor(0xB8, 0x84, 0xF6), QColor(0xF0, 0x6A, 0x4D), QColor(0x5C, 0x6B, 0xC0),
                                          QColor(0x4D, 0xB6, 0xAC), QColor(0xBA, 0x68, 0xC8)};
    // The divisor has to equal the number of colours above: a larger one could index past the
    // list. Reordering the colours changes the accents of existing keys.
    return accents.at(int(textHash(key) % 8u));
}

bool downloadsAsCopy(const DeckSummary& deck, const std::optional<QString>& userId) {
    // An unknown owner or a signed-out user makes this a copy, since ownership has to be shown by
    // two equal ids.
    return !(userId && deck.ownerId && *deck.ownerId == *userId);
}

namespace {
std::atomic<quint64> itemsRead{0};

// Which id of a library item names the catalogue deck: the deck's own id for its owner's upload,
// else the deck it was downloaded from.
bool ownsDeck(const DeckSummary& deck, const std::optional<QString>& userId) {
    return userId && deck.ownerId && *userId == *deck.ownerId;
}
}  // namespace

bool isDeckAdded(const DeckSummary& deck, const QList<DeckLibraryItem>& library, const std::optional<QString>& userId) {
    const bool own = ownsDeck(deck, userId);
    return std::any_of(library.begin(), library.end(), [&](const DeckLibraryItem& item) {
        // Counts items looked at, not the library's size: any_of stops at the first match.
        ++itemsRead;
        return own ? item.remoteId == deck.deckId : item.sourceDeckId == deck.deckId;
    });
}

LibraryIndex::LibraryIndex(const QList<DeckLibraryItem>& library) {
    itemsRead += quint64(library.size());
    for (const DeckLibraryItem& item : library) {
        if (item.remoteId) m_remoteIds.insert(*item.remoteId);
        if (item.sourceDeckId) m_sourceIds.insert(*item.sourceDeckId);
    }
}

bool LibraryIndex::contains(const DeckSummary& deck, const std::optional<QString>& userId) const {
    // Has to pick the id by the same rule as isDeckAdded, or the tiles and the study action would
    // disagree.
    return (ownsDeck(deck, userId) ? m_remoteIds : m_sourceIds).contains(deck.deckId);
}

quint64 libraryItemsRead() { return itemsRead.load(); }

bool canOwnerEdit(const std::optional<AuthUser>& user, const std::optional<UserRole>& roleOverride) {
    // Without an override the last comparison is true, so the stored role decides.
    return user && user->role == UserRole::Owner && roleOverride != UserRole::UndercoverBoss;
}

std::optional<QString> formatMasterSummary(const DeckMasterSummary& master) {
    QStringList parts;
    const QString skill = master.skill.value_or(QString()).trimmed();
    if (!skill.isEmpty()) parts << skill;
    if (master.cardCount > 0) parts << QStringLiteral("%1 cards").arg(master.cardCount);
    const QString style = master.imageStyle.value_or(QString()).trimmed();
    if (!style.isEmpty()) parts << (style.size() > 48 ? style.left(48) + QStringLiteral("\u2026") : style);
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" \u2022 "));
}

}  // namespace browse
