#pragma once
// The application's only client of the OpenAI HTTP API: card drafting, images, embeddings, the
// vision audit of a card image, and the chat call every advisor shares. No retries, time-outs,
// streaming or cancellation; every failure is an exception carrying one line of English.
//
// Configuration is read from ApiConfig at each request, so a newly published override applies
// to the next call. The HTTP client belongs to whoever constructed the service.

#include "models/flashcard_draft.h"
#include "platform/http_client.h"
#include "platform/json_fwd.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <optional>

struct FlashcardGenerationOutput {
    QList<FlashcardDraft> cards;
    std::optional<QString> skill;  // trimmed, never empty
};

struct ImageAuditResult {
    bool match = false;
    double confidence = 0.0;
    QString reason;  // trimmed, may be empty
};

class OpenAiService {
public:
    explicit OpenAiService(HttpClient& http);

    QCoro::Task<FlashcardGenerationOutput> generateFlashcards(QString prompt);
    QCoro::Task<QByteArray> generateImage(QString prompt, std::optional<QString> style = std::nullopt);
    QCoro::Task<QByteArray> generateImageGrid(QStringList prompts, int gridSize, std::optional<QString> style);
    QCoro::Task<QList<double>> embedText(QString text);
    QCoro::Task<ImageAuditResult> auditImageMatch(QString question, QString questionLanguage, QString answer,
                                                  QString answerLanguage, QByteArray imagePng,
                                                  std::optional<QString> criteria = std::nullopt);

    // --- The advisor chat call -----------------------------------------------------------------
    // An advisor first calls requireApiKey(), then checks its own input, then advisorChat(); the
    // result is the reply's decoded JSON object, for the advisor's reader.
    static QString requireApiKey();
    QCoro::Task<Json> advisorChat(QString label, QString systemMessage, double temperature, QString userMessage);
    // Any chat completion in JSON-object mode, in the shared form: key check, POST with the
    // system message and the user content (a text, or the content parts of a vision request),
    // the three reply-reading steps. `label` starts the error line ("<label> error: …").
    QCoro::Task<Json> chatJson(QString label, QString model, double temperature, QString systemMessage,
                               Json userContent);

    // --- Texts the deck generator logs ----------------------------------------------------------
    static QString buildImageGridPrompt(const QStringList& prompts, const std::optional<QString>& style, int gridSize);
    static QString mergeImagePrompt(const QString& prompt, const std::optional<QString>& style);
    static QString buildAuditPrompt(const QString& question, const QString& questionLanguage, const QString& answer,
                                    const QString& answerLanguage, const std::optional<QString>& criteria);

    // The error line of a failed reply: "<label> error: <message>" when the body carries
    // {"error": {"message": "<non-empty text>"}}, else "<label> request failed (<status>).".
    static QString parseError(const QString& label, const HttpResponse& reply);

    // Reads a chat reply body (the three steps) and the card object; public for the readers'
    // tests and for callers that receive such replies some other way.
    static Json readChatContent(const QString& body);
    static FlashcardGenerationOutput readFlashcards(const Json& object);
    static ImageAuditResult readAudit(const Json& object);
    static QList<double> readEmbedding(const QString& body);

    static inline const QString kFlashcardSystemMessage =
        QStringLiteral("You are a flashcard generator. Respond with valid JSON only.");
    static inline const QString kVisionSystemMessage =
        QStringLiteral("You are a visual audit assistant. Respond with valid JSON only.");
    static constexpr double kFlashcardTemperature = 0.7;
    static constexpr double kVisionTemperature = 0.1;
    static inline const QString kImageSize = QStringLiteral("1024x1024");

private:
    // The readers above, of a body as UTF-8 (an answer's bytes, read without a copy).
    static Json readChatBody(const QByteArray& body);
    static QList<double> readEmbeddingBody(const QByteArray& body);
    QCoro::Task<HttpResponse> post(QString path, QString key, Json body, QString label);
    QCoro::Task<QByteArray> requestImage(QString prompt);

    HttpClient& m_http;
};
