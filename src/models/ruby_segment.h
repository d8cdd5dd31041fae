#pragma once
// One annotated piece of text (furigana, pinyin and the like).

#include "platform/json_fwd.h"

#include <QList>
#include <QString>

#include <optional>

struct RubySegment {
    QString base{};     // the written form, never empty
    QString reading{};  // how it is read, never empty

    Json toJson() const;
    // Only an object with a non-empty "base" and "reading" (text forms, untrimmed) gives a segment.
    static std::optional<RubySegment> fromJson(const Json& value);
    // A list (or the JSON text of one) read element by element, dropping what does not read;
    // anything else gives an empty list.
    static QList<RubySegment> parseList(const Json& value);

    friend bool operator==(const RubySegment&, const RubySegment&) = default;
};
