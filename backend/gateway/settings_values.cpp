/*
 * Decides which keys count as the application's own and words the message about unknown ones.
 */
#include "settings_values.h"

#include "services/api_config.h"

namespace settings {

bool isApplicationKey(const QString& key) {
    // Built on the first call and reused by later ones.
    static const QSet<QString> read = [] {
        const QStringList keys = ApiConfig::fileKeys();
        return QSet<QString>(keys.begin(), keys.end());
    }();
    // The prefixes are case-sensitive: openai_x is accepted only if fileKeys() lists it.
    return read.contains(key) || key.startsWith(QLatin1String("OPENAI_")) || key.startsWith(QLatin1String("ELEVENLABS_")) ||
           key.startsWith(QLatin1String("PROVIDER_"));
}

QString describeUnknown(const QStringList& keys) {
    QStringList quoted;
    for (const QString& k : keys) quoted.append(QLatin1Char('"') + k + QLatin1Char('"'));
    return (keys.size() == 1 ? QStringLiteral("unknown key ") : QStringLiteral("unknown keys ")) + quoted.join(QStringLiteral(", "));
}

}  // namespace settings
