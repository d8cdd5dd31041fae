#pragma once
// One card of a deck.

#include "models/ruby_segment.h"
#include "platform/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct FlashcardDraft {
    QString id{};  // unique within the library; review state is stored under it
    QString question{};
    QList<RubySegment> questionRuby{};
    std::optional<QString> questionReading{};
    QString answer{};
    QList<RubySegment> answerRuby{};
    std::optional<QString> answerReading{};
    QString imagePrompt{};
    QString audioText{};
    std::optional<QByteArray> imageBytes{};  // PNG
    std::optional<QByteArray> audioBytes{};  // MP3

    // One line per side: the text, followed by its reading in parentheses when it has one (the
    // explicit reading, else the segments' readings joined).
    QString displayQuestion() const;
    QString displayAnswer() const;

    Json toJson() const;
    // Takes a JSON object; a card without "id", "question" or "answer" text, or with "image_prompt"
    // or "audio_text" missing or null, gives none.
    static std::optional<FlashcardDraft> fromJson(const Json& object);

    friend bool operator==(const FlashcardDraft&, const FlashcardDraft&) = default;
};
