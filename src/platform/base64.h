#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace base64 {

// Standard alphabet with padding.
QString encode(const QByteArray& bytes);
// Strict: text that is not valid base64 gives none instead of a partial decode.
std::optional<QByteArray> decode(QStringView text);
std::optional<QByteArray> decode(const QByteArray& text);

}  // namespace base64
