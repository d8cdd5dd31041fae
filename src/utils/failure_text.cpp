#include "utils/failure_text.h"

namespace failure_text {

QString withoutMarker(const QString& errorText) {
    static const QString marker = QStringLiteral("Exception: ");
    return errorText.startsWith(marker) ? errorText.mid(marker.size()) : errorText;
}

}  // namespace failure_text
