#include "models/deck_enums.h"

QString toString(DeckVisibility value) {
    switch (value) {
    case DeckVisibility::Private: return QStringLiteral("private");
    case DeckVisibility::Public: return QStringLiteral("public");
    }
    return {};
}

QString toString(BilingualReviewMode value) {
    switch (value) {
    case BilingualReviewMode::Both: return QStringLiteral("both");
    case BilingualReviewMode::LearningToNative: return QStringLiteral("learningToNative");
    case BilingualReviewMode::NativeToLearning: return QStringLiteral("nativeToLearning");
    }
    return {};
}

QString toString(OpenAiImagePromptType value) {
    switch (value) {
    case OpenAiImagePromptType::Single: return QStringLiteral("single");
    case OpenAiImagePromptType::Grid: return QStringLiteral("grid");
    }
    return {};
}

QString qualifiedName(DeckVisibility value) { return QStringLiteral("DeckVisibility.") + toString(value); }

QString qualifiedName(BilingualReviewMode value) {
    return QStringLiteral("BilingualReviewMode.") + toString(value);
}

QString qualifiedName(OpenAiImagePromptType value) {
    return QStringLiteral("OpenAiImagePromptType.") + toString(value);
}

DeckVisibility parseDeckVisibility(const std::optional<QString>& text) {
    if (!text) return DeckVisibility::Private;
    const QString word = text->trimmed().toLower();
    if (word == u"public" || word == u"curated") return DeckVisibility::Public;
    return DeckVisibility::Private;
}

BilingualReviewMode parseBilingualReviewMode(const std::optional<QString>& text) {
    if (!text) return BilingualReviewMode::Both;
    const QString word = text->trimmed().toLower();
    if (word == u"learning" || word == u"learningtonative" || word == u"learning_to_native" ||
        word == u"learning-native")
        return BilingualReviewMode::LearningToNative;
    if (word == u"native" || word == u"nativetolearning" || word == u"native_to_learning" ||
        word == u"native-learning")
        return BilingualReviewMode::NativeToLearning;
    return BilingualReviewMode::Both;
}

OpenAiImagePromptType parseOpenAiImagePromptType(const std::optional<QString>& text) {
    if (text && *text == u"grid") return OpenAiImagePromptType::Grid;
    return OpenAiImagePromptType::Single;
}
