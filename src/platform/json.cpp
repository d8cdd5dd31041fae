#include "platform/json.h"

#include <QRegularExpression>

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

namespace {

// Texts from this size on (library and review-state files with media) go through simdjson, which
// scans them several times faster than the character-by-character reader; smaller ones are not
// worth its buffers.
constexpr qsizetype kFastParseFrom = 64 * 1024;

Json parseSlow(const QByteArray& text) { return Json::parse(text.constBegin(), text.constEnd(), nullptr, false); }

// Builds the same tree the nlohmann reader builds for the text: non-negative integers are unsigned,
// negative ones signed, and a repeated key keeps its first position with its last value. (The one
// difference: "-0" reads as an unsigned 0 rather than a signed one; both are the integer 0.)
Json toJson(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::ARRAY: {
        const simdjson::dom::array array = element.get_array().value_unsafe();
        Json list = Json::array();
        auto& items = list.get_ref<Json::array_t&>();
        items.reserve(array.size());
        for (simdjson::dom::element item : array) items.push_back(toJson(item));
        return list;
    }
    case element_type::OBJECT: {
        const simdjson::dom::object object = element.get_object().value_unsafe();
        Json result = Json::object();
        // ordered_map looks keys up one by one; large objects (a review state per card) are
        // appended directly while their keys are known to be new.
        auto& members = static_cast<std::vector<Json::object_t::value_type>&>(result.get_ref<Json::object_t&>());
        std::unordered_set<std::string_view> seen;
        const bool large = object.size() > 16;
        if (large) seen.reserve(object.size());
        for (const simdjson::dom::key_value_pair field : object) {
            const bool fresh = large ? seen.insert(field.key).second : !result.contains(field.key);
            if (fresh) members.emplace_back(std::string(field.key), toJson(field.value));
            else result[std::string(field.key)] = toJson(field.value);
        }
        return result;
    }
    case element_type::STRING:
        return Json(std::string(element.get_string().value_unsafe()));
    case element_type::INT64: {
        const int64_t value = element.get_int64().value_unsafe();
        if (value >= 0) return Json(uint64_t(value));
        return Json(value);
    }
    case element_type::UINT64:
        return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return Json(element.get_double().value_unsafe());
    case element_type::BOOL:
        return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
        break;
    }
    return Json(nullptr);
}

}  // namespace

Json parse(const QByteArray& text) {
    if (text.size() < kFastParseFrom) return parseSlow(text);
    simdjson::dom::parser parser;
    const size_t size = size_t(text.size());
    // A buffer with room behind the text is read in place; any other is copied once.
    const bool padded = size_t(text.capacity()) >= size + simdjson::SIMDJSON_PADDING;
    auto document = padded ? parser.parse(text.constData(), size, false) : parser.parse(text.constData(), size);
    // Whatever simdjson does not take (a byte-order mark, numbers beyond its range, very deep
    // nesting, or text that is not JSON) is decided by the nlohmann reader.
    if (document.error()) return parseSlow(text);
    return toJson(document.value_unsafe());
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
        if (value.is_number_unsigned()) {
            // Past the signed 64-bit range there is no integer to give (a cast would wrap it negative).
            const quint64 u = value.get<quint64>();
            if (u > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
            return qint64(u);
        }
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
