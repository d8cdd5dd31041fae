#pragma once
// The two edits the category path editor offers, as rules on the path text: appending a
// subcategory and removing one segment. Both rewrite the whole path through CategoryPath::join,
// so every segment (also those typed earlier) is cleaned at that moment.

#include <QString>

#include <optional>

namespace category_path_edits {

// The path with the trimmed `segment` appended; none when the segment is blank.
std::optional<QString> appended(const QString& path, const QString& segment);
// The path without its `index`-th segment; none when there is no such segment.
std::optional<QString> removed(const QString& path, int index);

}  // namespace category_path_edits
