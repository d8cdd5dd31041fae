/*
 * Sends text, image, embedding and image-check requests to the OpenAI API and turns each answer
 * into a typed value or a runtime_error with a readable message. Each operation obtains the key,
 * builds a JSON body and goes through post, which sets headers and time limits and throws on an
 * unsuccessful status, so the readers only see successful bodies. Chat operations meet in chatJson
 * and readChatBody, which unwrap two layers of JSON: the HTTP body, then the message text inside
 * it. Readers are strict about the containers they walk through and mostly lenient about single
 * fields in the model's own object.
 */
#include "services/openai_service.h"

#include "platform/base64.h"
#include "platform/json.h"
#include "services/api_config.h"
#include "services/provider_limits.h"
#include "utils/id_generator.h"

#include <QUrl>

#include <stdexcept>

namespace {

// These labels open the messages built in parseError, so a failure names the operation it came
// from. Errors raised through failShape carry no label.
const QString kTextLabel = QStringLiteral("OpenAI text");
const QString kVisionLabel = QStringLiteral("OpenAI vision");
const QString kImageLabel = QStringLiteral("OpenAI image");
const QString kEmbeddingsLabel = QStringLiteral("OpenAI embeddings");

// The noreturn mark lets callers use a value right after the check that guards it, and lets
// requestImage end in a call to this without a co_return.
[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// A reply whose parts have other JSON types than the API documents.
[[noreturn]] void failShape(const QString& what) {
    fail(QStringLiteral("Unexpected OpenAI reply: %1.").arg(what));
}

// `utf8`: the text as UTF-8 (an answer's body is read as it came, without a copy).
Json parseObject(const QByteArray& utf8, const QString& what) {
    // Bad JSON comes back as a discarded value, not as an exception. A discarded value is no
    // object either, so it is tested first to give the more exact message.
    const Json value = json::parse(utf8);
    if (value.is_discarded()) {
        failShape(QStringLiteral("%1 is not valid JSON").arg(what));
    }
    if (!value.is_object()) {
        failShape(QStringLiteral("%1 is not a JSON object").arg(what));
    }
    return value;
}

// The member as a list: none when missing or null, an error for any other type.
std::optional<Json> optionalList(const Json& object, std::string_view key) {
    // A missing key reads as null here, which is why one test covers both cases. The list is
    // returned as a copy, so it stays valid after the object it came from is gone.
    const Json& value = json::at(object, key);
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_array()) {
        // A string_view need not end in a zero byte, so its length is passed along with the
        // pointer.
        failShape(QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key.data(), qsizetype(key.size()))));
    }
    return value;
}

// The member as text: none when missing or null, an error for any other type.
std::optional<QString> optionalString(const Json& object, std::string_view key) {
    const Json& value = json::at(object, key);
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        failShape(QStringLiteral("\"%1\" is not text").arg(QLatin1String(key.data(), qsizetype(key.size()))));
    }
    return QString::fromStdString(value.get<std::string>());
}

// The list must not be empty, because front() on an empty array is undefined; callers test that
// first. The result refers into the list, so the list has to stay alive as long as it is used.
const Json& firstObject(const Json& list, const QString& what) {
    const Json& first = list.front();
    if (!first.is_object()) {
        failShape(QStringLiteral("%1 is not an object").arg(what));
    }
    return first;
}

// The lenient counterpart of optionalString, for fields whose absence should not fail the whole
// reply.
QString textOrEmpty(const Json& value) {
    return json::text(value).value_or(QString());
}

// The result can be empty: no value and blank text both give an empty string, so callers need a
// single isEmpty test.
QString trimmedNonEmpty(const std::optional<QString>& text) {
    return text ? text->trimmed() : QString();
}

}  // namespace

// Only a reference is kept, so the client must outlive this service and any request still running
// on it.
OpenAiService::OpenAiService(HttpClient& http) : m_http(http) {}

// An unset key and an empty one are treated alike. Operations call this before building their
// request, so a missing key is reported before anything is sent.
QString OpenAiService::requireApiKey() {
    const std::optional<QString> key = ApiConfig::openAiKey();
    if (!key || key->isEmpty()) {
        fail(QStringLiteral("Missing OpenAI API key."));
    }
    return *key;
}

QString OpenAiService::parseError(const QString& label, const HttpResponse& reply) {
    const Json body = json::parse(reply.utf8());
    const Json& error = json::at(body, "error");
    if (error.is_object()) {
        const Json& message = json::at(error, "message");
        // The type is tested first because get_ref throws when the value is not a string. Without
        // a usable message the status is reported instead: label "OpenAI image" with status 502
        // gives "OpenAI image request failed (502)."
        if (message.is_string() && !message.get_ref<const std::string&>().empty()) {
            // Both texts go in with one arg call, so a "%1" or "%2" inside the provider's message
            // is not taken for a placeholder.
            return QStringLiteral("%1 error: %2").arg(label, QString::fromStdString(message.get<std::string>()));
        }
    }
    return QStringLiteral("%1 request failed (%2).").arg(label).arg(reply.status);
}

// The parameters are values, not references, because the coroutine suspends during the request and
// its caller's temporaries may be gone by then.
QCoro::Task<HttpResponse> OpenAiService::post(QString path, QString key, Json body, QString label) {
    const QUrl url = ApiConfig::openAiRequestUrl(path);
    const HttpHeaders headers{
        {QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + key.toUtf8()},
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
    };
    // Completions and images are thought out before the first byte comes back.
    const bool slow = path == QLatin1String("/chat/completions") || path == QLatin1String("/images/generations");
    // Paths are compared exactly, so any other path, such as "/embeddings", gets the default time
    // limits. A new slow endpoint has to be added to the test above.
    HttpResponse reply =
        co_await m_http.postJson(url, headers, json::dump(body), providerLimits(slow ? HttpTimeouts::longRunning() : HttpTimeouts{}));
    if (!reply.isSuccess()) {
        fail(parseError(label, reply));
    }
    co_return reply;
}

// For callers holding the body as a QString; chatJson passes the received bytes straight to
// readChatBody and saves the conversion.
Json OpenAiService::readChatContent(const QString& body) {
    return readChatBody(body.toUtf8());
}

// Only the first choice is read. For example,
// {"choices":[{"message":{"content":"{\"domain\":\"Food\"}"}}]} gives the object
// {"domain":"Food"}, with the envelope removed.
Json OpenAiService::readChatBody(const QByteArray& body) {
    const Json reply = parseObject(body, QStringLiteral("the body"));
    const std::optional<Json> choices = optionalList(reply, "choices");
    if (!choices) {
        failShape(QStringLiteral("\"choices\" is missing"));
    }
    if (choices->empty()) {
        fail(QStringLiteral("OpenAI returned no choices."));
    }
    const Json& choice = firstObject(*choices, QStringLiteral("the first choice"));
    const Json& message = json::at(choice, "message");
    if (!message.is_object()) {
        failShape(QStringLiteral("the choice's \"message\" is not an object"));
    }
    // Null content is not a shape error: it joins the empty string in the "empty response"
    // message, while content of another type, such as a list, fails as "not text".
    const std::optional<QString> content = optionalString(message, "content");
    if (!content || content->isEmpty()) {
        fail(QStringLiteral("OpenAI returned an empty response."));
    }
    // The content is itself JSON in text form and needs a second parse. An answer cut off in the
    // middle of the object fails here, even though the HTTP body around it was valid.
    return parseObject(content->toUtf8(), QStringLiteral("the message content"));
}

// userContent is either a JSON string, as the text operations pass it, or a list of parts, as
// auditImageMatch builds it. The label only serves error messages and is not sent.
QCoro::Task<Json> OpenAiService::chatJson(QString label, QString model, double temperature, QString systemMessage,
                                          Json userContent) {
    const QString key = requireApiKey();
    Json body = Json::object();
    body["model"] = model;
    body["temperature"] = temperature;
    // In this mode the API expects the word JSON somewhere in the messages and refuses the request
    // otherwise, so keep it when rewording a system message or prompt.
    body["response_format"] = {{"type", "json_object"}};
    body["messages"] = Json::array({
        Json{{"role", "system"}, {"content", systemMessage}},
        Json{{"role", "user"}, {"content", std::move(userContent)}},
    });
    const HttpResponse reply = co_await post(QStringLiteral("/chat/completions"), key, std::move(body), label);
    co_return readChatBody(reply.utf8());
}

// Wrapping the message in Json makes it a JSON string value; the text is escaped, not parsed, so
// quotes and braces in a prompt arrive unchanged.
QCoro::Task<Json> OpenAiService::advisorChat(QString label, QString systemMessage, double temperature,
                                             QString userMessage) {
    co_return co_await chatJson(label, ApiConfig::openAiTextModel(), temperature, systemMessage, Json(userMessage));
}

// --- Cards -------------------------------------------------------------------------------------

FlashcardGenerationOutput OpenAiService::readFlashcards(const Json& object) {
    FlashcardGenerationOutput output;
    // The model may use any of these spellings, and the first that yields text wins: with no
    // "skill" but both "deck_skill" and "skillFocus", the value of "deck_skill" is taken. If none
    // does, the skill keeps its default.
    for (const char* key : {"skill", "deck_skill", "skill_focus", "skillFocus"}) {
        if (auto skill = json::nonBlankText(json::at(object, key))) {
            output.skill = std::move(skill);
            break;
        }
    }

    const std::optional<Json> cards = optionalList(object, "cards");
    if (!cards || cards->empty()) {
        fail(QStringLiteral("OpenAI did not return any cards."));
    }
    for (const Json& entry : *cards) {
        // One entry of the wrong kind fails the whole reply, so a caller never receives part of a
        // deck.
        if (!entry.is_object()) {
            failShape(QStringLiteral("a card is not an object"));
        }
        FlashcardDraft card;
        // The id is made here and does not come from the reply, so nothing the model writes can
        // set it.
        card.id = IdGenerator::next();
        card.question = textOrEmpty(json::at(entry, "question"));
        card.answer = textOrEmpty(json::at(entry, "answer"));
        card.questionRuby = RubySegment::parseList(json::at(entry, "question_ruby"));
        card.answerRuby = RubySegment::parseList(json::at(entry, "answer_ruby"));
        // Readings stay optional, so "not given" can be told from an empty text. The question,
        // answer, image prompt and audio text fall back to an empty string instead.
        card.questionReading = json::text(json::at(entry, "question_reading"));
        card.answerReading = json::text(json::at(entry, "answer_reading"));
        card.imagePrompt = textOrEmpty(json::at(entry, "image_prompt"));
        card.audioText = textOrEmpty(json::at(entry, "audio_text"));
        output.cards.append(std::move(card));
    }
    return output;
}

QCoro::Task<FlashcardGenerationOutput> OpenAiService::generateFlashcards(QString prompt) {
    const Json object = co_await chatJson(kTextLabel, ApiConfig::openAiTextModel(), kFlashcardTemperature,
                                          kFlashcardSystemMessage, Json(prompt));
    co_return readFlashcards(object);
}

// --- Images ------------------------------------------------------------------------------------

QString OpenAiService::mergeImagePrompt(const QString& prompt, const std::optional<QString>& style) {
    // The search runs on a lowercase copy, so "No Text" counts, while the prompt itself keeps its
    // case. Only the prompt is searched, not the style. "A red apple." without a style becomes "A
    // red apple. No text or labels."
    const QString lower = prompt.toLower();
    const bool guarded = lower.contains(QLatin1String("no text")) || lower.contains(QLatin1String("no labels")) ||
                         lower.contains(QLatin1String("no lettering"));
    const QString guard = guarded ? QString() : QStringLiteral(" No text or labels.");
    const QString trimmedStyle = trimmedNonEmpty(style);
    if (trimmedStyle.isEmpty()) {
        return prompt + guard;
    }
    return prompt + guard + QStringLiteral(". Visual style: ") + trimmedStyle + QLatin1Char('.');
}

QString OpenAiService::buildImageGridPrompt(const QStringList& prompts, const std::optional<QString>& style,
                                            int gridSize) {
    const int g = gridSize;
    // Widened before multiplying, so the product is not computed in int. A grid size of 3 gives 9
    // tiles.
    const qsizetype tiles = qsizetype(g) * g;
    QStringList used;
    for (const QString& prompt : prompts) {
        // Surplus prompts are dropped: of 12 prompts for a 3x3 grid, the first 9 are used.
        if (used.size() >= tiles) {
            break;
        }
        const QString trimmed = prompt.trimmed();
        // A blank prompt gets a filler text instead of being skipped; skipping it would move every
        // later prompt one tile forward and break the match between prompt index and tile
        // position.
        used.append(trimmed.isEmpty() ? QStringLiteral("Soft abstract texture") : trimmed);
    }

    QString text;
    // arg() replaces every "%1" at once, so a size of 3 reads "3x3 grid of 9 tiles".
    text += QStringLiteral("Create a single square image that is a %1x%1 grid of %2 tiles.\n").arg(g).arg(tiles);
    text += QStringLiteral(
        "Each tile should be a distinct illustration based on the prompts below, ordered left-to-right, "
        "top-to-bottom.\n");
    text += QStringLiteral("No text, labels, or borders. Keep tiles aligned with clean separations and no padding.\n");
    const QString trimmedStyle = trimmedNonEmpty(style);
    if (!trimmedStyle.isEmpty()) {
        text += QStringLiteral("Apply this visual style consistently: ") + trimmedStyle + QStringLiteral(".\n");
    }
    text += QStringLiteral("Tile prompts:\n");
    for (qsizetype i = 0; i < used.size(); ++i) {
        // Numbering starts at 1. The prompt text is inserted last, so percent signs in it are not
        // replaced.
        text += QStringLiteral("%1. %2\n").arg(i + 1).arg(used[i]);
    }
    // With 7 prompts for a 3x3 grid, two tiles have no prompt, and this line tells the model how
    // to fill them.
    if (used.size() < tiles) {
        text += QStringLiteral("For any remaining tiles, create neutral, soft background textures.\n");
    }
    return text;
}

QCoro::Task<QByteArray> OpenAiService::requestImage(QString prompt) {
    const QString key = requireApiKey();
    Json body = Json::object();
    body["model"] = ApiConfig::openAiImageModel();
    body["prompt"] = prompt;
    body["size"] = kImageSize;
    // One image is requested, which is why only the first entry of "data" is read below.
    body["n"] = 1;
    const HttpResponse reply = co_await post(QStringLiteral("/images/generations"), key, std::move(body), kImageLabel);

    const Json object = parseObject(reply.utf8(), QStringLiteral("the body"));
    const std::optional<Json> data = optionalList(object, "data");
    if (!data || data->empty()) {
        fail(QStringLiteral("OpenAI image generation returned no data."));
    }
    const Json& item = firstObject(*data, QStringLiteral("the first image"));

    // An image sent inline is preferred because it needs no second request. A missing, null or
    // empty "b64_json" moves on to "url", but undecodable base64 fails at once without trying it.
    if (const auto b64 = optionalString(item, "b64_json"); b64 && !b64->isEmpty()) {
        const std::optional<QByteArray> bytes = base64::decode(*b64);
        if (!bytes) {
            failShape(QStringLiteral("\"b64_json\" is not valid base64"));
        }
        co_return *bytes;
    }
    if (const auto url = optionalString(item, "url"); url && !url->isEmpty()) {
        // This goes directly to the client instead of through post, so the Authorization header
        // with the key is not added to the download. It also uses the default limits, not the long
        // ones.
        const HttpResponse download = co_await m_http.get(QUrl(*url), providerLimits());
        if (!download.isSuccess()) {
            fail(QStringLiteral("OpenAI image download failed (%1).").arg(download.status));
        }
        co_return download.bytes;
    }
    fail(QStringLiteral("OpenAI image response was empty."));
}

QCoro::Task<QByteArray> OpenAiService::generateImage(QString prompt, std::optional<QString> style) {
    co_return co_await requestImage(mergeImagePrompt(prompt, style));
}

// The result is the one picture holding all tiles; cutting it up is left to the caller, who has to
// use the same gridSize.
QCoro::Task<QByteArray> OpenAiService::generateImageGrid(QStringList prompts, int gridSize,
                                                         std::optional<QString> style) {
    co_return co_await requestImage(buildImageGridPrompt(prompts, style, gridSize));
}

// --- Embeddings --------------------------------------------------------------------------------

QList<double> OpenAiService::readEmbedding(const QString& body) {
    return readEmbeddingBody(body.toUtf8());
}

QList<double> OpenAiService::readEmbeddingBody(const QByteArray& body) {
    const Json object = parseObject(body, QStringLiteral("the body"));
    const std::optional<Json> data = optionalList(object, "data");
    if (!data || data->empty()) {
        fail(QStringLiteral("OpenAI returned no embeddings."));
    }
    // The request carries a single text, so the first entry is the embedding that belongs to it.
    const Json& item = firstObject(*data, QStringLiteral("the first embedding"));
    const std::optional<Json> vector = optionalList(item, "embedding");
    if (!vector || vector->empty()) {
        fail(QStringLiteral("OpenAI returned an empty embedding."));
    }
    QList<double> values;
    values.reserve(qsizetype(vector->size()));
    for (const Json& element : *vector) {
        if (const auto value = json::number(element)) {
            values.append(*value);
        }
    }
    return values;
}

// The text is sent as given, without trimming or a check for blank input.
QCoro::Task<QList<double>> OpenAiService::embedText(QString text) {
    const QString key = requireApiKey();
    Json body = Json::object();
    body["model"] = ApiConfig::openAiEmbeddingModel();
    body["input"] = text;
    const HttpResponse reply = co_await post(QStringLiteral("/embeddings"), key, std::move(body), kEmbeddingsLabel);
    co_return readEmbeddingBody(reply.utf8());
}

// --- Vision audit ------------------------------------------------------------------------------

QString OpenAiService::buildAuditPrompt(const QString& question, const QString& questionLanguage,
                                        const QString& answer, const QString& answerLanguage,
                                        const std::optional<QString>& criteria) {
    QString text;
    text += QStringLiteral("You are verifying if a flashcard image matches the term.\n");
    text += QStringLiteral("Question (") + questionLanguage + QStringLiteral("): ") + question + QLatin1Char('\n');
    // The test trims, but the answer is inserted as it came. A blank answer leaves out the whole
    // line, so the model is not shown an empty one.
    if (!answer.trimmed().isEmpty()) {
        text += QStringLiteral("Answer (") + answerLanguage + QStringLiteral("): ") + answer + QLatin1Char('\n');
    }
    text += QStringLiteral("Decide if the image clearly depicts the concept in the question.\n");
    text += QStringLiteral(
        "If the term refers to a color, the image must clearly convey the color itself (e.g., a color swatch or "
        "unambiguous color fill), not just an object that happens to have that color.\n");
    // The three keys in this sample are the ones readAudit looks up; renaming one here without
    // changing it there would make that field fall back to its default.
    text += QStringLiteral("Return JSON with this shape:\n");
    text += QStringLiteral("{\n");
    text += QStringLiteral("  \"match\": true,\n");
    text += QStringLiteral("  \"confidence\": 0.0,\n");
    text += QStringLiteral("  \"reason\": \"short explanation\"\n");
    text += QStringLiteral("}\n");
    text += QStringLiteral("If the image is ambiguous, contains the wrong object, or is unclear: match=false.\n");
    const QString trimmedCriteria = trimmedNonEmpty(criteria);
    if (!trimmedCriteria.isEmpty()) {
        text += QStringLiteral("\nAdditional audit criteria:\n") + trimmedCriteria + QLatin1Char('\n');
    }
    return text;
}

ImageAuditResult OpenAiService::readAudit(const Json& object) {
    ImageAuditResult result;
    const Json& match = json::at(object, "match");
    // Only a JSON true counts as a match; the text "true" or the number 1 gives false. The type
    // test comes first because get<bool> throws for other types.
    result.match = match.is_boolean() && match.get<bool>();
    result.confidence = json::number(json::at(object, "confidence")).value_or(0.0);
    result.reason = textOrEmpty(json::at(object, "reason")).trimmed();
    return result;
}

QCoro::Task<ImageAuditResult> OpenAiService::auditImageMatch(QString question, QString questionLanguage,
                                                             QString answer, QString answerLanguage,
                                                             QByteArray imagePng, std::optional<QString> criteria) {
    // The key is checked before the image is encoded, as every operation checks it first.
    requireApiKey();
    // A message with an image needs a list of typed parts instead of plain text: first the prompt,
    // then the picture.
    Json content = Json::array();
    content.push_back(
        Json{{"type", "text"},
             {"text", buildAuditPrompt(question, questionLanguage, answer, answerLanguage, criteria)}});
    // The picture travels inside the request as a data URL, so nothing has to be hosted. The type
    // is fixed to PNG, so imagePng must hold PNG bytes. Base64 adds about a third: 300 KB become
    // 400 KB.
    content.push_back(Json{{"type", "image_url"},
                           {"image_url", {{"url", QStringLiteral("data:image/png;base64,") + base64::encode(imagePng)}}}});
    const Json object = co_await chatJson(kVisionLabel, ApiConfig::openAiVisionModel(), kVisionTemperature,
                                          kVisionSystemMessage, std::move(content));
    co_return readAudit(object);
}
