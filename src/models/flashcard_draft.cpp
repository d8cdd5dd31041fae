/*
 * Turns a card into JSON and back, and builds the one-line text of each side. Writing puts out the
 * same set of keys for every card, with null where a side has no ruby. Reading is strict about
 * five texts and gives up the whole card when one fails, while readings, ruby and media may be
 * absent.
 */
#include "models/flashcard_draft.h"

#include "models/deck_json_support.h"
#include "platform/json.h"

namespace {

QString displaySide(const QString& text, const std::optional<QString>& explicitReading,
                    const QList<RubySegment>& ruby) {
    // An explicit reading of blanks trims to empty and so counts as absent, which lets the
    // segments' readings step in. Segments reading "ne" and "ko" on the text "cat" give "cat
    // (neko)".
    QString reading = explicitReading ? explicitReading->trimmed() : QString();
    if (reading.isEmpty())
        for (const RubySegment& segment : ruby) reading += segment.reading;
    if (reading.isEmpty()) return text;
    return text + QStringLiteral(" (") + reading + QLatin1Char(')');
}

Json rubyOrNull(const QList<RubySegment>& ruby) {
    if (ruby.isEmpty()) return nullptr;
    Json list = Json::array();
    for (const RubySegment& segment : ruby) list.push_back(segment.toJson());
    return list;
}

// Emptiness is tested without trimming, so a text of a single space still passes.
std::optional<QString> requiredNonEmpty(const Json& object, std::string_view key) {
    auto t = json::text(json::at(object, key));
    if (!t || t->isEmpty()) return std::nullopt;
    return t;
}

}  // namespace

QString FlashcardDraft::displayQuestion() const {
    return displaySide(question, questionReading, questionRuby);
}

QString FlashcardDraft::displayAnswer() const { return displaySide(answer, answerReading, answerRuby); }

Json FlashcardDraft::toJson() const {
    Json j = Json::object();
    j["id"] = deckjson::text(id);
    j["question"] = deckjson::text(question);
    j["question_ruby"] = rubyOrNull(questionRuby);
    j["question_reading"] = deckjson::textOrNull(questionReading);
    j["answer"] = deckjson::text(answer);
    j["answer_ruby"] = rubyOrNull(answerRuby);
    j["answer_reading"] = deckjson::textOrNull(answerReading);
    j["image_prompt"] = deckjson::text(imagePrompt);
    j["audio_text"] = deckjson::text(audioText);
    j["image_bytes"] = deckjson::bytesOrNull(imageBytes);
    j["audio_bytes"] = deckjson::bytesOrNull(audioBytes);
    return j;
}

std::optional<FlashcardDraft> FlashcardDraft::fromJson(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto id = requiredNonEmpty(object, "id");
    auto question = requiredNonEmpty(object, "question");
    auto answer = requiredNonEmpty(object, "answer");
    auto imagePrompt = json::text(json::at(object, "image_prompt"));
    auto audioText = json::text(json::at(object, "audio_text"));
    // The prompt and the audio text are only tested for presence, so a card that needs no media
    // can hold empty strings there. This check has to come before the moves below, which
    // dereference all five optionals.
    if (!id || !question || !answer || !imagePrompt || !audioText) return std::nullopt;

    return FlashcardDraft{
        .id = std::move(*id),
        .question = std::move(*question),
        .questionRuby = RubySegment::parseList(json::at(object, "question_ruby")),
        .questionReading = json::text(json::at(object, "question_reading")),
        .answer = std::move(*answer),
        .answerRuby = RubySegment::parseList(json::at(object, "answer_ruby")),
        .answerReading = json::text(json::at(object, "answer_reading")),
        .imagePrompt = std::move(*imagePrompt),
        .audioText = std::move(*audioText),
        .imageBytes = deckjson::readBytes(json::at(object, "image_bytes")),
        .audioBytes = deckjson::readBytes(json::at(object, "audio_bytes")),
    };
}
