#pragma once
// The log of every provider request made for a deck.

#include "models/deck_enums.h"
#include "platform/json.h"
#include "platform/timestamp.h"

#include <QList>
#include <QString>

#include <optional>

// One chat-completion request.
struct OpenAiTextPromptLog {
    QString systemPrompt{};
    QString userPrompt{};
    QString model{};
    double temperature = 0.0;
    Json responseFormat = Json::object();  // empty when the request had none
    Timestamp createdAt{};

    Json toJson() const;
    static std::optional<OpenAiTextPromptLog> fromJson(const Json& value);

    friend bool operator==(const OpenAiTextPromptLog&, const OpenAiTextPromptLog&) = default;
};

// One image-generation request.
struct OpenAiImagePromptLog {
    QString prompt{};
    QString model{};
    QString size{};  // such as "1024x1024"
    qint64 count = 0;
    OpenAiImagePromptType type = OpenAiImagePromptType::Single;
    std::optional<qint64> gridSize{};  // tiles per side for a grid
    QList<qint64> cardIndices{};       // 1-based positions of the cards the image serves
    Timestamp createdAt{};

    Json toJson() const;
    static std::optional<OpenAiImagePromptLog> fromJson(const Json& value);

    friend bool operator==(const OpenAiImagePromptLog&, const OpenAiImagePromptLog&) = default;
};

// One speech request.
struct ElevenLabsPromptLog {
    QString text{};
    QString voiceId{};
    QString modelId{};
    double stability = 0.0;
    double similarityBoost = 0.0;
    qint64 cardIndex = 0;  // 1-based
    Timestamp createdAt{};

    Json toJson() const;
    static std::optional<ElevenLabsPromptLog> fromJson(const Json& value);

    friend bool operator==(const ElevenLabsPromptLog&, const ElevenLabsPromptLog&) = default;
};

// Every provider request of a deck, each list in request order.
struct DeckPromptLog {
    QList<OpenAiTextPromptLog> textRequests{};
    QList<OpenAiImagePromptLog> imageRequests{};
    QList<ElevenLabsPromptLog> audioRequests{};

    // This log's entries followed by other's, list by list.
    DeckPromptLog merge(const DeckPromptLog& other) const;
    bool isEmpty() const;

    Json toJson() const;
    // Only an object gives a log; a key that does not hold a list gives an empty list.
    static std::optional<DeckPromptLog> fromJson(const Json& value);

    friend bool operator==(const DeckPromptLog&, const DeckPromptLog&) = default;
};
