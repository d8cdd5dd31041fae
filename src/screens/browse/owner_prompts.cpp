/*
 * Builds a sheet or dialog, waits for its answer and turns that answer into a typed optional. A
 * prompt assembles its widgets, ties rows or buttons to an answer, and hands the overlay to run(),
 * which opens it and suspends the coroutine. What comes back is an optional QVariant: without a
 * value nothing was chosen, and the prompt returns nullopt before it converts anything. Rows
 * answer with their index and text fields with trimmed strings taken at the press, so no widget is
 * read after the wait. No state is kept between calls.
 */
#include "screens/browse/owner_prompts.h"

#include "screens/browse/browse_rules.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/growing_text.h"
#include "uikit/bottom_sheet.h"
#include "uikit/dialog.h"
#include "uikit/icons.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace owner_prompts {

namespace {

// A multi-line field grows with its text up to this many lines, then scrolls.
constexpr int kMostPromptLines = 6;

// One tappable row: an icon, a label and an optional second line.
QPushButton* listRow(const QString& icon, const QString& label, const QString& subtitle, bool danger, QWidget* parent) {
    // The button has no text of its own; a layout inside it holds the labels. That is why the
    // accessible name is set by hand.
    auto* row = new QPushButton(parent);
    row->setObjectName(QStringLiteral("owner.row"));
    row->setAccessibleName(label);
    row->setFlat(true);
    row->setCursor(Qt::PointingHandCursor);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 12px; padding: 0; }"
                                      "QPushButton:hover { background: rgba(127, 127, 127, 0.12); }"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(16);
    const AppPalette palette = AppPaletteContext::palette(parent);
    if (!icon.isEmpty()) {
        auto* glyph = new QLabel(row);
        glyph->setObjectName(QStringLiteral("owner.rowIcon"));
        Icons::setName(glyph, icon);
        glyph->setPixmap(Icons::pixmap(icon, danger ? palette.coral : palette.ink, 22, parent->devicePixelRatioF()));
        // The mouse passes through the glyph and the labels, so the whole row hovers and clicks as
        // one button.
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        h->addWidget(glyph, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ToneLabel(label, AppTheme::type().bodyLarge, &AppPalette::ink, 1.0, row);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    if (!subtitle.isEmpty()) {
        auto* second = new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row);
        second->setWordWrap(true);
        second->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(second);
    }
    h->addLayout(texts, 1);
    // QPushButton's size hint does not count a layout placed inside it, so the minimum height is
    // what gives the labels their room. chooseFromSheet() also adds these heights up to size its
    // scroller.
    row->setMinimumHeight(subtitle.isEmpty() ? 48 : 60);
    return row;
}

// Takes the result before opening, so the wait is prepared by the time the user can answer. The
// focus goes to the given field only after open(), and a null focus leaves it where opening put
// it.
QCoro::Task<std::optional<QVariant>> run(Overlay* overlay, QWidget* anchor, QWidget* focus = nullptr) {
    auto answer = overlay->result();
    overlay->open(anchor);
    if (focus) focus->setFocus();
    co_return co_await answer;
}

}  // namespace

// Each row finishes the sheet with its position in `rows`, so the caller must read the answer
// against the same order. The parameters are taken by value because a coroutine keeps its own copy
// of them, while a reference could dangle once it suspends.
QCoro::Task<std::optional<int>> chooseFromSheet(QWidget* anchor, QList<SheetRow> rows, QString objectName) {
    auto* sheet = new BottomSheet;
    sheet->setObjectName(objectName);
    auto* scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroller, its viewport and the list are all made see-through so that the sheet's own
    // surface shows behind the rows. The selector finds the list by its object name, so
    // "scrollRow" here and below must stay the same.
    scroller->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, QWidget#scrollRow { background: transparent; }"));
    scroller->setAutoFillBackground(false);
    scroller->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("scrollRow"));
    list->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(list);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    int height = 0;
    for (int i = 0; i < rows.size(); ++i) {
        auto* row = listRow(rows[i].icon, rows[i].label, rows[i].subtitle, rows[i].danger, list);
        QObject::connect(row, &QPushButton::clicked, sheet, [sheet, i] { sheet->finish(i); });
        v->addWidget(row);
        // Adding up minimum heights gives the list's height before any layout has run.
        height += row->minimumHeight();
    }
    v->addSpacing(8);
    scroller->setWidget(list);
    const QWidget* window = anchor ? anchor->window() : nullptr;
    // Three quarters of the window, less 60 px: a window 800 px high gives 600 - 60 = 540. Without
    // an anchor there is no window to measure, and 600 is used.
    const int cap = window ? int(window->height() * 0.75) - 60 : 600;
    // The 8 is the spacing added below the last row. Three one-line rows need 3 * 48 + 8 = 152 px
    // and get exactly that under a cap of 540; twenty need 968 and scroll within 540. The outer
    // max keeps one row's height when the list is empty or a small window pushes the cap below 48,
    // even below zero.
    scroller->setFixedHeight(std::max(48, std::min(height + 8, cap)));
    sheet->setContent(scroller);
    const auto answer = co_await run(sheet, anchor);
    // Tests whether there is an answer, not its value: index 0 is the first row, not a cancel.
    if (!answer) co_return std::nullopt;
    co_return answer->toInt();
}

QCoro::Task<std::optional<QString>> promptTextInput(QWidget* anchor, TextPrompt prompt) {
    auto* dialog = new Dialog(prompt.title);
    dialog->setObjectName(QStringLiteral("owner.textPrompt"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    QWidget* field = nullptr;
    // Reads whichever field is built below, so that the Save button need not know which kind it
    // is.
    std::function<QString()> text;
    if (prompt.minLines <= 1) {
        auto* line = new QLineEdit(prompt.initial, content);
        line->setObjectName(QStringLiteral("owner.field"));
        line->setPlaceholderText(prompt.hint);
        // Return gives the same trimmed answer as Save. The multi-line field has no such
        // connection, since Return starts a new line there.
        QObject::connect(line, &QLineEdit::returnPressed, dialog, [dialog, line] { dialog->finish(line->text().trimmed()); });
        text = [line] { return line->text(); };
        field = line;
    } else {
        auto* box = new QPlainTextEdit(prompt.initial, content);
        box->setObjectName(QStringLiteral("owner.field"));
        box->setPlaceholderText(prompt.hint);
        growing_text::attach(box, prompt.minLines, kMostPromptLines);
        text = [box] { return box->toPlainText(); };
        field = box;
    }
    field->setAccessibleName(prompt.hint);
    v->addWidget(field);
    if (prompt.helper) {
        auto* helper = new ToneLabel(*prompt.helper, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, content);
        helper->setObjectName(QStringLiteral("owner.helper"));
        helper->setWordWrap(true);
        v->addWidget(helper);
    }
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    // The lambda keeps its own copy of `text` and reads the field when pressed, while the dialog
    // is still open.
    dialog->addActionButton(QStringLiteral("Save"), ButtonVariant::kFilled, [dialog, text] { dialog->finish(text().trimmed()); });
    const auto answer = co_await run(dialog, anchor, field);
    // None means cancelled; an empty string means that a blank field was saved. Callers must keep
    // the two apart.
    if (!answer) co_return std::nullopt;
    co_return answer->toString();
}

QCoro::Task<std::optional<LanguageSelection>> promptLanguageInput(QWidget* anchor, QString language,
                                                                  std::optional<QString> answerLanguage) {
    auto* dialog = new Dialog(QStringLiteral("Edit languages"));
    dialog->setObjectName(QStringLiteral("owner.languagePrompt"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    // Captures the layout and content by reference, which is fine only because it is called while
    // the dialog is being built and is not stored in a connection.
    const auto labelled = [&](const QString& label, const QString& value, const QString& name) {
        auto* field = new QLineEdit(value, content);
        field->setObjectName(name);
        v->addWidget(FloatingLabel::labelledBox(label, field, content));
        return field;
    };
    QLineEdit* learning = labelled(QStringLiteral("Learning language"), language, QStringLiteral("owner.language"));
    v->addSpacing(6);
    QLineEdit* native = labelled(QStringLiteral("Native language (optional)"), answerLanguage.value_or(QString()),
                                 QStringLiteral("owner.answerLanguage"));
    // Return steps from the first field to the second, and from there it presses Save. Going
    // through the button's click keeps the reading and trimming of both fields in one place.
    QObject::connect(learning, &QLineEdit::returnPressed, native, [native] { native->setFocus(); });
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* save = dialog->addActionButton(QStringLiteral("Save"), ButtonVariant::kFilled, [dialog, learning, native] {
        // The pair travels as a list: learning language, then the native one (maybe empty).
        dialog->finish(QStringList{learning->text().trimmed(), native->text().trimmed()});
    });
    QObject::connect(native, &QLineEdit::returnPressed, save, &QPushButton::click);
    const auto answer = co_await run(dialog, anchor, learning);
    if (!answer) co_return std::nullopt;
    const QStringList values = answer->toStringList();
    LanguageSelection selection;
    // value() gives an empty string for a missing entry instead of failing. A blank native field
    // becomes none: "Dutch" and "  " are saved as language "Dutch" without an answerLanguage.
    selection.language = values.value(0);
    if (!values.value(1).isEmpty()) selection.answerLanguage = values.value(1);
    co_return selection;
}

QCoro::Task<std::optional<bool>> promptRenameScope(QWidget* anchor) {
    auto* dialog = new Dialog(QStringLiteral("Rename variants?"),
                              QStringLiteral("This deck shares a master with other languages. Apply the new title to every variant?"));
    dialog->setObjectName(QStringLiteral("owner.renameScope"));
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    dialog->addAnswerButton(QStringLiteral("This deck only"), false, ButtonVariant::kText);
    dialog->addAnswerButton(QStringLiteral("All variants"), true, ButtonVariant::kFilled);
    const auto answer = co_await run(dialog, anchor);
    // Three outcomes stay distinct: none for a cancel, false for this deck, true for all variants.
    // Presence has to be tested before the value, or "This deck only" would read as a cancel.
    if (!answer) co_return std::nullopt;
    co_return answer->toBool();
}

QCoro::Task<std::optional<DeckMasterSummary>> promptMasterSelection(QWidget* anchor, QList<DeckMasterSummary> masters) {
    auto* dialog = new Dialog(QStringLiteral("Select master to delete"));
    dialog->setObjectName(QStringLiteral("owner.masterSelection"));
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    for (int i = 0; i < masters.size(); ++i) {
        // A master without a summary gets an empty subtitle, which makes listRow() build the
        // lower, one-line row. With an empty list the dialog offers just Cancel.
        auto* row = listRow({}, masters[i].topic, browse::formatMasterSummary(masters[i]).value_or(QString()), false, content);
        QObject::connect(row, &QPushButton::clicked, dialog, [dialog, i] { dialog->finish(i); });
        v->addWidget(row);
    }
    dialog->setContent(content);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    const auto answer = co_await run(dialog, anchor);
    if (!answer) co_return std::nullopt;
    // The index is looked up in the coroutine's own copy of `masters`, which is the list the rows
    // were built from, so a caller changing its list during the wait cannot shift the choice. An
    // index outside the list answers none.
    const int index = answer->toInt();
    if (index < 0 || index >= masters.size()) co_return std::nullopt;
    co_return masters.at(index);
}

}  // namespace owner_prompts
