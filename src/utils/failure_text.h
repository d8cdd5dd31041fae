#pragma once
// The text a user is shown for a caught failure.

#include <QString>

namespace failure_text {

// The error's text with one leading "Exception: " (the client's own marker) removed; the same
// words further inside the text are part of the message and stay.
QString withoutMarker(const QString& errorText);

}  // namespace failure_text
