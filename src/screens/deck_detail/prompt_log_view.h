#pragma once
// The deck's provider requests as the owner reads them: one titled JSON body per request (keys in
// the request's own order, two-space indent), grouped by service, each with a copy button.

#include "models/deck_prompt_log.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

struct PromptDisplayItem {
    QString title;
    QString body;
};

namespace prompt_log {

inline constexpr const char* kEmptyMessage = "No prompt logs captured for this deck.";
inline constexpr const char* kCopiedMessage = "Prompt copied to clipboard.";

QList<PromptDisplayItem> buildTextPromptItems(const QList<OpenAiTextPromptLog>& requests);
QList<PromptDisplayItem> buildImagePromptItems(const QList<OpenAiImagePromptLog>& requests);
QList<PromptDisplayItem> buildAudioPromptItems(const QList<ElevenLabsPromptLog>& requests);
// Local time, "yyyy-MM-dd HH:mm".
QString formatPromptDate(const Timestamp& time);

// Opens the viewer over the page of `anchor`, or shows the empty message; completes when it closes.
QCoro::Task<> showPromptLog(QWidget* anchor, std::optional<DeckPromptLog> log);
// Puts the text on the clipboard and confirms on the page of `anchor`.
void copyPrompt(QWidget* anchor, const QString& text);

}  // namespace prompt_log
