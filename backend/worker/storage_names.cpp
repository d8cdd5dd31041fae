/*
 * Turns deck and card ids into storage names. Previews use the escaped deck id, while card files
 * take their paths from SupabaseDeckService, with the claim's token joined to the card id first.
 */
#include "storage_names.h"

#include "services/supabase_deck_service.h"

namespace storagenames {

QString segment(const QString& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray bytes = id.toUtf8();
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Unsigned, so that bytes above 127 give table indexes from 0 to 15 below: "é" becomes
        // "_C3_A9".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-') {
            out.append(QLatin1Char(char(b)));
        } else {
            out.append(QLatin1Char('_'));
            out.append(QLatin1Char(kHex[b >> 4]));
            out.append(QLatin1Char(kHex[b & 0xF]));
        }
    }
    return out;
}

QString previewPath(const QString& deckId) { return QStringLiteral("previews/") + segment(deckId) + QStringLiteral(".png"); }

namespace {

// Picture and speech both go through here, so the two carry the same token.
QString claimed(const QString& cardId, const QString& claimToken) {
    return claimToken.isEmpty() ? cardId : cardId + QLatin1Char('-') + claimToken;
}

}  // namespace

QString cardImagePath(const QString& deckId, const QString& cardId, const QString& claimToken) {
    return SupabaseDeckService::imagePath(deckId, claimed(cardId, claimToken));
}

QString cardAudioPath(const QString& deckId, const QString& cardId, const QString& claimToken) {
    return SupabaseDeckService::audioPath(deckId, claimed(cardId, claimToken));
}

}  // namespace storagenames
