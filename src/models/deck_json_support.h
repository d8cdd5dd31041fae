#pragma once
// Value readers and writers shared by the deck records' JSON forms. Internal to src/models: other
// code reads decks through the records' fromJson.

#include "platform/json_fwd.h"
#include "platform/timestamp.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace deckjson {

// Booleans of the generation settings: a boolean is itself, a number is true unless zero, any other
// value is true only when its lower-cased (untrimmed) text is "true", "1" or "yes".
bool readSettingsBoolean(const Json& value);

// A non-empty base64 text gives its bytes; anything else, including text that is not base64, none.
std::optional<QByteArray> readBytes(const Json& value);

// The text form of the value parsed as an ISO-8601 time; none when absent or unparseable.
std::optional<Timestamp> readTime(const Json& value);

// Base64 text built straight into the JSON string: library files carry megabytes of media, so the
// writer avoids the intermediate QString and UTF-8 round trip.
Json bytesOrNull(const std::optional<QByteArray>& value);
Json text(const QString& value);
Json textOrNull(const std::optional<QString>& value);
Json writeTime(const Timestamp& value);

}  // namespace deckjson
