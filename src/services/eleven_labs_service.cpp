/*
 * Turns a text into audio bytes with one JSON POST. The key and the voice are checked before any
 * request goes out, and each failure leaves through fail() as a std::runtime_error, which the
 * awaiting caller receives. When the reply is not a success, parseError reduces its body to one
 * readable sentence that becomes the exception's message. The only member is the HttpClient
 * reference, so the client must outlive every call still waiting for its reply.
 */
#include "services/eleven_labs_service.h"

#include "platform/json.h"
#include "services/api_config.h"
#include "services/provider_limits.h"

#include <QUrl>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

}  // namespace

ElevenLabsService::ElevenLabsService(HttpClient& http) : m_http(http) {}

QString ElevenLabsService::parseError(const HttpResponse& reply) {
    const QString failed = QStringLiteral("ElevenLabs request failed (%1).").arg(reply.status);
    const Json body = json::parse(reply.utf8());
    if (!body.is_object()) {
        return failed;
    }
    // A member of another type than text ends the reading: an object-valued "detail" is not
    // passed over in favour of "error".
    for (const char* key : {"detail", "error"}) {
        // A null "detail" leads on to "error": {"detail": null, "error": "quota"} gives
        // "ElevenLabs error: quota".
        const Json& value = json::at(body, key);
        if (value.is_null()) {
            continue;
        }
        if (!value.is_string()) {
            return failed;
        }
        // Empty text is passed over like null; if neither key holds any text, the status line is
        // returned.
        if (!value.get_ref<const std::string&>().empty()) {
            return QStringLiteral("ElevenLabs error: ") + QString::fromStdString(value.get<std::string>());
        }
    }
    return failed;
}

QCoro::Task<QByteArray> ElevenLabsService::synthesizeSpeech(QString text, std::optional<QString> voiceId) {
    const std::optional<QString> key = ApiConfig::elevenLabsKey();
    if (!key || key->isEmpty()) {
        fail(QStringLiteral("Missing ElevenLabs API key."));
    }
    // An absent voiceId is handed on as an empty string, so absent and empty requests resolve
    // alike.
    const std::optional<QString> voice = ApiConfig::resolveElevenLabsVoiceId(QString(), voiceId.value_or(QString()));
    if (!voice || voice->isEmpty()) {
        fail(QStringLiteral("Missing ElevenLabs voice ID."));
    }

    // The voice id is one path segment: characters such as "/", "?" or "#" in a configured or
    // requested id must not reach another path or a query.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(*voice));
    // An id "a/b" arrives here as "a%2Fb"; percent-encoded text is pure ASCII, so fromLatin1 loses
    // nothing.
    const QUrl url = ApiConfig::elevenLabsRequestUrl(QStringLiteral("/text-to-speech/") + segment);
    const HttpHeaders headers{
        {QByteArrayLiteral("xi-api-key"), key->toUtf8()},
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")},
        {QByteArrayLiteral("accept"), QByteArrayLiteral("audio/mpeg")},
    };
    Json body = Json::object();
    body["text"] = text;
    body["model_id"] = ApiConfig::elevenLabsModelId();
    body["voice_settings"] = {{"stability", kStability}, {"similarity_boost", kSimilarityBoost}};

    const HttpResponse reply = co_await m_http.postJson(url, headers, json::dump(body), providerLimits(HttpTimeouts::longRunning()));
    if (!reply.isSuccess()) {
        fail(parseError(reply));
    }
    co_return reply.bytes;
}
