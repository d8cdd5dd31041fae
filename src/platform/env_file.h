#pragma once
// Reader of key=value configuration files.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace envfile {

// Blank lines and lines starting with '#' are skipped; an optional "export " prefix is dropped;
// the value runs to the end of the line, trimmed; a value wrapped in matching single or double
// quotes loses the quotes (double-quoted values also understand \n, \" and \\); an unquoted
// value ends at " #" (a trailing comment). Returns none when a non-blank line has no key=; `line`
// (when given) then receives that line's number, counted from 1.
std::optional<QHash<QString, QString>> parse(const QByteArray& text, int* line = nullptr);
// As parse(); `line` receives 0 when the file could not be opened.
std::optional<QHash<QString, QString>> load(const QString& path, int* line = nullptr);

}  // namespace envfile
