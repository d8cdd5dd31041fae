/*
 * Splits a path into segments, edits that list and joins it again.
 */
#include "utils/category_path_edits.h"

#include "utils/category_path.h"

namespace category_path_edits {

std::optional<QString> appended(const QString& path, const QString& segment) {
    const QString added = segment.trimmed();
    if (added.isEmpty()) return std::nullopt;
    QStringList segments = CategoryPath::parse(path);
    segments.append(added);
    return CategoryPath::join(segments);
}

// The index counts the pieces parse() keeps: in "A >> B", 1 is "B". Removing the sole segment
// gives an empty path, not nullopt.
std::optional<QString> removed(const QString& path, int index) {
    QStringList segments = CategoryPath::parse(path);
    if (index < 0 || index >= segments.size()) return std::nullopt;
    segments.removeAt(index);
    return CategoryPath::join(segments);
}

}  // namespace category_path_edits
