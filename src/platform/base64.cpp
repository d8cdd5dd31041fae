/*
 * Converts bytes to base64 text and back; the text overload of decode checks its characters and
 * leaves the rest to the byte overload.
 */
#include "platform/base64.h"

namespace base64 {

QString encode(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

std::optional<QByteArray> decode(const QByteArray& text) {
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding |
                                                           QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::move(result.decoded);
}

std::optional<QByteArray> decode(QStringView text) {
    // Checked first because toLatin1 cannot carry every character unchanged.
    for (QChar c : text)
        if (c.unicode() > 0x7f) return std::nullopt;
    return decode(text.toLatin1());
}

}  // namespace base64
