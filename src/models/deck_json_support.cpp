#include "models/deck_json_support.h"

#include "platform/base64.h"
#include "platform/json.h"

#include <string>

namespace deckjson {

bool readSettingsBoolean(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    const auto t = json::text(value);
    if (!t) return false;
    const QString word = t->toLower();
    return word == u"true" || word == u"1" || word == u"yes";
}

std::optional<QByteArray> readBytes(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    // The JSON string's own storage is read in place; only the decoded bytes are allocated.
    return base64::decode(QByteArray::fromRawData(s.data(), qsizetype(s.size())));
}

std::optional<Timestamp> readTime(const Json& value) {
    const auto t = json::text(value);
    if (!t) return std::nullopt;
    return Timestamp::parse(*t);
}

namespace {

std::string encodeBase64(const QByteArray& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const size_t n = size_t(bytes.size());
    std::string out(4 * ((n + 2) / 3), '=');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const quint32 v = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | quint32(in[i + 2]);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (const size_t rest = n - i; rest > 0) {
        quint32 v = quint32(in[i]) << 16;
        if (rest == 2) v |= quint32(in[i + 1]) << 8;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

Json bytesOrNull(const std::optional<QByteArray>& value) {
    if (!value) return nullptr;
    return Json(encodeBase64(*value));
}

Json text(const QString& value) { return Json(value.toStdString()); }

Json textOrNull(const std::optional<QString>& value) {
    if (!value) return nullptr;
    return text(*value);
}

Json writeTime(const Timestamp& value) { return text(value.toIso()); }

}  // namespace deckjson
