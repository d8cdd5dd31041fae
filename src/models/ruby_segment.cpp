/*
 * Turns reading annotations into JSON objects and back. parseList accepts a list or its JSON text
 * and hands both to readList, which keeps the elements that fromJson accepts, in their order.
 */
#include "models/ruby_segment.h"

#include "models/deck_json_support.h"
#include "platform/json.h"

Json RubySegment::toJson() const {
    Json j = Json::object();
    j["base"] = deckjson::text(base);
    j["reading"] = deckjson::text(reading);
    return j;
}

std::optional<RubySegment> RubySegment::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    RubySegment segment{json::text(json::at(value, "base")).value_or(QString()),
                        json::text(json::at(value, "reading")).value_or(QString())};
    if (segment.base.isEmpty() || segment.reading.isEmpty()) return std::nullopt;
    return segment;
}

static QList<RubySegment> readList(const Json& list) {
    QList<RubySegment> segments;
    segments.reserve(qsizetype(list.size()));
    for (const Json& element : list)
        if (auto segment = RubySegment::fromJson(element)) segments.append(std::move(*segment));
    return segments;
}

QList<RubySegment> RubySegment::parseList(const Json& value) {
    if (value.is_array()) return readList(value);
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (QString::fromStdString(s).trimmed().isEmpty()) return {};
        // Wraps the bytes of s without copying them, which holds because s lives inside value for
        // the whole call. Decoding happens once: text that decodes to another string, rather than
        // to a list, gives an empty result.
        const Json decoded = json::parse(QByteArray::fromRawData(s.data(), qsizetype(s.size())));
        if (decoded.is_array()) return readList(decoded);
    }
    return {};
}
