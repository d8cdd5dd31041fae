#include "platform/json.h"

#include <QRegularExpression>

#include <cmath>

void to_json(Json& j, const QString& s) { j = s.toStdString(); }

void from_json(const Json& j, QString& s) { s = QString::fromStdString(j.get<std::string>()); }

namespace json {

const Json& at(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool has(const Json& object, std::string_view key) {
    return object.is_object() && object.find(key) != object.end();
}

Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

Json parse(const QString& text) { return parse(text.toUtf8()); }

QByteArray dump(const Json& value) {
    const std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QByteArray dumpPretty(const Json& value) {
    const std::string s = value.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QString dumpText(const Json& value) { return QString::fromUtf8(dump(value)); }

std::optional<QString> text(const Json& value) {
    if (value.is_null() || value.is_discarded()) return std::nullopt;
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    return dumpText(value);
}

std::optional<QString> nonBlankText(const Json& value) {
    auto t = text(value);
    if (!t) return std::nullopt;
    QString trimmed = t->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

std::optional<qint64> parseInteger(QStringView text) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed().toString();
    if (!pattern.match(trimmed).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 v = trimmed.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return v;
}

std::optional<double> parseNumber(QStringView text) {
    const QString trimmed = text.trimmed().toString();
    if (trimmed.isEmpty()) return std::nullopt;
    bool ok = false;
    const double v = trimmed.toDouble(&ok);
    if (!ok) return std::nullopt;
    return v;
}

std::optional<qint64> integer(const Json& value) {
    if (value.is_null() || value.is_discarded()) return std::nullopt;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) return qint64(value.get<quint64>());
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return qint64(std::trunc(d));
    }
    if (auto t = text(value)) return parseInteger(*t);
    return std::nullopt;
}

std::optional<double> number(const Json& value) {
    if (value.is_null() || value.is_discarded()) return std::nullopt;
    if (value.is_number()) return value.get<double>();
    if (auto t = text(value)) return parseNumber(*t);
    return std::nullopt;
}

}  // namespace json
