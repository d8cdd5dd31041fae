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

namespace {

// Serialises straight into a QByteArray, so large documents (a library with media) are not
// built as a std::string first and then copied.
class ByteArrayOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteArrayOutput(QByteArray& out) : m_out(out) {}
    void write_character(char c) override { m_out.append(c); }
    void write_characters(const char* s, std::size_t length) override { m_out.append(s, qsizetype(length)); }

private:
    QByteArray& m_out;
};

QByteArray dumpWithIndent(const Json& value, int indent) {
    QByteArray out;
    auto adapter = std::make_shared<ByteArrayOutput>(out);
    nlohmann::detail::serializer<Json> s(adapter, ' ', Json::error_handler_t::replace);
    s.dump(value, indent >= 0, false, unsigned(std::max(indent, 0)));
    return out;
}

}  // namespace

QByteArray dump(const Json& value) { return dumpWithIndent(value, -1); }

QByteArray dumpPretty(const Json& value) { return dumpWithIndent(value, 2); }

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
        // Outside the 64-bit range (or not finite) there is no integer to give.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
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
