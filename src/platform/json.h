#pragma once
// One JSON type for the whole program (named in platform/json_fwd.h), with the lenient value
// readers shared by every record reader.

#include "platform/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace json {

// The value under `key`, or a null value when `object` is not an object or lacks the key.
const Json& at(const Json& object, std::string_view key);
bool has(const Json& object, std::string_view key);

// Parses text; returns a discarded value (is_discarded()) instead of throwing. Each new member of
// an object is appended (a large object's keys are looked up in an index), so the work follows the
// length of the text, whatever its objects hold.
Json parse(const QByteArray& text);
Json parse(const QString& text);
// The members compared with a key while objects were read by the character reader, over the
// process: tests count the work a text makes with it.
quint64 keysCompared();
// Compact and two-space pretty text, UTF-8.
QByteArray dump(const Json& value);
QByteArray dumpPretty(const Json& value);
QString dumpText(const Json& value);

// Text form of any value: a string is itself, a number or boolean its literal text, an object or
// list its compact JSON; null (or missing) gives none.
std::optional<QString> text(const Json& value);
// Like text(), but an empty or blank result gives none too; the value is trimmed.
std::optional<QString> nonBlankText(const Json& value);

// Integer reader: an integer is itself, any other number is truncated toward zero, anything else
// is its text form parsed as a decimal integer (blanks around it allowed); none otherwise.
std::optional<qint64> integer(const Json& value);
// Number reader: a number is itself, anything else its text form parsed as a floating-point
// number (blanks around it allowed); none otherwise.
std::optional<double> number(const Json& value);

// Parses a decimal integer text strictly ("12", " -3 "), none for "12.0" or "abc".
std::optional<qint64> parseInteger(QStringView text);
std::optional<double> parseNumber(QStringView text);

// JSON helpers for optional fields: null when absent.
template <typename T>
Json orNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace json
