#pragma once
// Spoken audio for one card through the ElevenLabs text-to-speech API. One request per call; no
// retries, time-outs, streaming or cancellation. The key, base address, model and default voice
// are read from ApiConfig on every call. The HTTP client belongs to whoever constructed the
// service.

#include "platform/http_client.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

class ElevenLabsService {
public:
    explicit ElevenLabsService(HttpClient& http);

    // The audio bytes exactly as delivered (MP3). A blank voiceId falls back to the configured
    // default voice; callers resolve a language's own voice themselves.
    QCoro::Task<QByteArray> synthesizeSpeech(QString text, std::optional<QString> voiceId);

    // "ElevenLabs error: <detail or error text>", else "ElevenLabs request failed (<status>).".
    static QString parseError(const HttpResponse& reply);

    static constexpr double kStability = 0.4;
    static constexpr double kSimilarityBoost = 0.7;

private:
    HttpClient& m_http;
};
