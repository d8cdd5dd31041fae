#pragma once
// The sheets and dialogs behind the Browse owner's curation: a sheet of actions, a text prompt,
// the language dialog, the rename-scope question and the master selection. Each completes with
// none when it is cancelled or dismissed.

#include "models/deck_master_summary.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace owner_prompts {

struct SheetRow {
    QString icon;
    QString label;
    QString subtitle{};    // empty: one line
    bool danger = false;   // icon in the coral colour
};
// A modal bottom sheet of rows, at most 75 % of the page high; answers the tapped row's index.
QCoro::Task<std::optional<int>> chooseFromSheet(QWidget* anchor, QList<SheetRow> rows, QString objectName);

struct TextPrompt {
    QString title;
    QString hint;
    QString initial;
    std::optional<QString> helper{};
    int minLines = 1;
};
// One field, single-line for a minimum of 1 line, otherwise growing up to 6; "Save" or submitting
// the field answers its trimmed text (possibly empty).
QCoro::Task<std::optional<QString>> promptTextInput(QWidget* anchor, TextPrompt prompt);

struct LanguageSelection {
    QString language;                        // trimmed; empty when "Save" found none
    std::optional<QString> answerLanguage{};  // trimmed; none when empty
};
QCoro::Task<std::optional<LanguageSelection>> promptLanguageInput(QWidget* anchor, QString language,
                                                                  std::optional<QString> answerLanguage);

// "This deck only" (false) or "All variants" (true).
QCoro::Task<std::optional<bool>> promptRenameScope(QWidget* anchor);

QCoro::Task<std::optional<DeckMasterSummary>> promptMasterSelection(QWidget* anchor, QList<DeckMasterSummary> masters);

}  // namespace owner_prompts
