#include "platform/json.h"

#include <QRegularExpression>

#include <simdjson.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <unordered_map>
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

// Objects up to this many members are searched member by member for a repeated key (by both readers); larger ones
// keep an index of their keys, so that reading an object costs what its text costs.
constexpr std::size_t kIndexedFrom = 16;

std::atomic<quint64> g_keysCompared{0};

// Builds what the nlohmann reader builds, from its events, appending each new member of an object
// (ordered_map's own insertion compares the key with every member before it).
class AppendingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit AppendingBuilder(Json& root) : m_root(root) {}
    ~AppendingBuilder() { g_keysCompared.fetch_add(m_compared, std::memory_order_relaxed); }

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
    bool string(string_t& v) { return value(Json(std::move(v))); }
    bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool key(string_t& name) {
        Frame& frame = m_stack.back();
        auto& members = static_cast<std::vector<Json::object_t::value_type>&>(frame.value->get_ref<Json::object_t&>());
        std::size_t at = members.size();
        if (frame.index) {
            const auto found = frame.index->find(name);
            if (found != frame.index->end()) at = found->second;
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                ++m_compared;
                if (members[i].first == name) {
                    at = i;
                    break;
                }
            }
        }
        if (at == members.size()) {
            if (frame.index) frame.index->emplace(name, at);
            members.emplace_back(std::move(name), Json());
            if (!frame.index && members.size() > kIndexedFrom) {
                frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                frame.index->reserve(members.size() * 2);
                for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
            }
        }
        m_slot = &members[at].second;
        return true;
    }

private:
    struct Frame {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // Where the value just read goes: the root, the end of the open array, or the member whose key
    // came last. Only the innermost open container ever grows, so the pointers held stay valid.
    Json* place(Json&& v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json* container = m_stack.back().value;
        if (container->is_array()) {
            auto& items = container->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *m_slot = std::move(v);
        return m_slot;
    }
    bool value(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        m_stack.push_back(Frame{place(std::move(v)), nullptr});
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }

    Json& m_root;
    std::vector<Frame> m_stack;
    Json* m_slot = nullptr;
    quint64 m_compared = 0;
};

Json parseSlow(const QByteArray& text) {
    Json root;
    AppendingBuilder builder(root);
    if (!Json::sax_parse(text.constBegin(), text.constEnd(), &builder)) return Json(Json::value_t::discarded);
    return root;
}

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
        const bool large = object.size() > kIndexedFrom;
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

quint64 keysCompared() { return g_keysCompared.load(std::memory_order_relaxed); }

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
