/*
 * Shows a deck's access state as pills, a visibility selector and action buttons, and asks for a
 * rating, a report or a share address in dialogs. DeckAccessPanel builds its widgets once; apply()
 * then sets their text, visibility and enabled state from a DeckAccessView. Presses leave the
 * panel as signals, and the panel neither opens the dialogs nor changes its view in response, so a
 * change appears with the next apply(). The dialog functions are coroutines that take the result,
 * open the dialog and wait, with nullopt for a dialog closed without an answer.
 */
#include "screens/deck_detail/access_panel.h"

#include "widgets/section_card.h"

#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/chip.h"
#include "uikit/dialog.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/tone_label.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The icon is drawn in the ink colour of the moment and does not follow a later palette, which is
// why apply() sets the icons of these buttons again.
QPushButton* panelButton(const QString& text, const char* variant, const QString& icon, const QString& name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setProperty(ButtonVariant::kProperty, variant);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(36);
    b->setIcon(Icons::icon(icon, AppPaletteContext::palette(parent).ink, 18));
    return b;
}

// The accessible name goes on the field itself, so a screen reader names it even though the
// visible label belongs to the box around it.
QWidget* labelledField(const QString& label, QWidget* field, QWidget* parent) {
    field->setAccessibleName(label);
    return FloatingLabel::labelledBox(label, field, parent);
}

}  // namespace

MetaPill::MetaPill(const QString& icon, const QString& name, QWidget* parent) : QWidget(parent), m_icon(icon) {
    setObjectName(name);
    Icons::setName(this, icon);
    auto* row = new QHBoxLayout(this);
    // The left margin leaves room for the icon that paintEvent() draws by hand: 12 px to the edge,
    // 14 for the icon and 6 before the label. A change to the icon's place or size there has to be
    // made here too.
    row->setContentsMargins(12 + 14 + 6, 6, 12, 6);
    m_label = new ToneLabel(QString(), AppTheme::type().labelSmall.withWeight(600), &AppPalette::ink, 1.0, this);
    m_label->setObjectName(name + QStringLiteral(".label"));
    row->addWidget(m_label);
    // With a fixed policy the pill stays at its size hint, so it is as wide as its label needs and
    // is not stretched by a layout.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MetaPill::setLabel(const QString& label) {
    m_label->setText(label);
    // The size hint follows the label's length, so the layout around the pill has to be told to
    // ask for it again.
    updateGeometry();
}

QString MetaPill::label() const { return m_label->text(); }

QSize MetaPill::sizeHint() const { return layout()->sizeHint(); }

bool MetaPill::event(QEvent* event) {
    // paintEvent() looks the colours up each time it runs, so a repaint is enough to take on a new
    // theme.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) update();
    return QWidget::event(event);
}

void MetaPill::paintEvent(QPaintEvent*) {
    const AppPalette palette = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side centres the 1 px outline on whole pixels; on the bare edge,
    // half of it would be cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(palette.line, 1));
    p.setBrush(palette.canvas);
    // A radius of half the height makes the ends full half circles at any height.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // Centred vertically: in a pill 28 px high the icon starts at (28 - 14) / 2 = 7.
    Icons::paint(p, QRectF(12, (height() - 14) / 2.0, 14, 14), m_icon, palette.ink);
}

namespace access_panel {

// The average alone decides whether there is a rating, so a count without one is not shown. An
// average without a count shows 0: 4.0 and none give "★ 4.0 (0)". The average is rounded to one
// decimal, so 4.46 reads 4.5.
QString ratingLabel(std::optional<double> average, std::optional<qint64> count) {
    if (!average) return QStringLiteral("No ratings yet");
    return QStringLiteral("★ %1 (%2)").arg(QString::number(*average, 'f', 1)).arg(count.value_or(0));
}

QString userRatingLabel(std::optional<int> rating) {
    if (!rating) return QStringLiteral("Not rated");
    return QStringLiteral("Your rating: %1 ★").arg(*rating);
}

QCoro::Task<std::optional<int>> showRatingDialog(QWidget* anchor, std::optional<int> current) {
    auto* dialog = new Dialog(QStringLiteral("Rate this deck"));
    dialog->setObjectName(QStringLiteral("rateDialog"));
    auto* chips = new QWidget;
    auto* flow = new FlowLayout(chips, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (int n = 1; n <= 5; ++n) {
        auto* chip = new Chip(QStringLiteral("%1 ★").arg(n), Chip::Kind::Choice, chips);
        chip->setObjectName(QStringLiteral("rateDialog.%1").arg(n));
        chip->setCheckable(true);
        // Comparing an optional with a number is false when it is empty, so no chip starts checked
        // for a deck that is not yet rated. With a current rating of 4, only the fourth chip does.
        chip->setChecked(current == n);
        chip->setFont(AppTheme::type().labelLarge.withWeight(600).font());
        flow->addWidget(chip);
        // A tap answers at once with 1 to 5; there is no separate confirm step. Tapping the chip
        // of the current rating answers with that same number, so the caller can get an unchanged
        // rating.
        QObject::connect(chip, &Chip::clicked, dialog, [dialog, n] { dialog->finish(n); });
    }
    dialog->setContent(chips);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto answer = dialog->result();
    dialog->open(anchor);
    const Overlay::Answer result = co_await answer;
    if (!result) co_return std::nullopt;
    co_return result->toInt();
}

// The dialog's own answer says only that Submit was pressed. The reason and details travel beside
// it in a shared ReportInput, which the change handlers fill and the coroutine reads after the
// wait.
QCoro::Task<std::optional<ReportInput>> showReportDialog(QWidget* anchor) {
    auto* dialog = new Dialog(QStringLiteral("Report deck"));
    dialog->setObjectName(QStringLiteral("reportDialog"));
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* reason = new QComboBox;
    reason->setObjectName(QStringLiteral("reportDialog.reason"));
    reason->addItems(reportReasons());
    column->addWidget(labelledField(QStringLiteral("Reason"), reason, form));
    column->addSpacing(12);
    auto* details = new QPlainTextEdit;
    details->setObjectName(QStringLiteral("reportDialog.details"));
    // Tab moves on to the buttons instead of typing a tab, so the form can be completed from the
    // keyboard.
    details->setTabChangesFocus(true);
    details->setFixedHeight(AppTheme::light().input().multiLineHeight(3, QFontMetricsF(details->font()).lineSpacing(),
                                                                      details->document()->documentMargin()));
    column->addWidget(labelledField(QStringLiteral("Details (optional)"), details, form));
    dialog->setContent(form);
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    auto* submit = dialog->addAnswerButton(QStringLiteral("Submit"), true, ButtonVariant::kFilled);
    submit->setObjectName(QStringLiteral("reportDialog.submit"));
    // The dialog's widgets are gone once it closes; the choices are read as they change.
    auto input = std::make_shared<ReportInput>(ReportInput{reportReasons().constFirst(), std::nullopt});
    QObject::connect(reason, &QComboBox::currentTextChanged, dialog, [input](const QString& text) { input->reason = text; });
    QObject::connect(details, &QPlainTextEdit::textChanged, dialog, [input, details] {
        // Rewritten on each edit, so clearing the field or leaving only spaces returns the details
        // to none.
        const QString trimmed = details->toPlainText().trimmed();
        input->details = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    });
    auto answer = dialog->result();
    dialog->open(anchor);
    const Overlay::Answer result = co_await answer;
    // A cancel discards whatever was typed, although `input` still holds it.
    if (!result) co_return std::nullopt;
    co_return *input;
}

QCoro::Task<std::optional<QString>> showShareDialog(QWidget* anchor) {
    auto* dialog = new Dialog(QStringLiteral("Share deck"));
    dialog->setObjectName(QStringLiteral("shareDialog"));
    auto* email = new QLineEdit;
    email->setObjectName(QStringLiteral("shareDialog.email"));
    email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    dialog->setContent(labelledField(QStringLiteral("Recipient email"), email, nullptr));
    dialog->addCloseButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    // Shared by the button and the Return key, so both follow the same rule: a blank or all-space
    // field does nothing, anything else is trimmed and answered. The text is not checked for being
    // an email address.
    auto trySend = [dialog, email] {
        const QString address = email->text().trimmed();
        if (!address.isEmpty()) dialog->finish(address);
    };
    auto* share = dialog->addActionButton(QStringLiteral("Share"), ButtonVariant::kFilled, trySend);
    share->setObjectName(QStringLiteral("shareDialog.share"));
    QObject::connect(email, &QLineEdit::returnPressed, dialog, trySend);
    auto answer = dialog->result();
    dialog->open(anchor);
    // Set after opening so that typing can start in the address field straight away.
    email->setFocus();
    const Overlay::Answer result = co_await answer;
    if (!result) co_return std::nullopt;
    co_return result->toString();
}

}  // namespace access_panel

DeckAccessPanel::DeckAccessPanel(QWidget* parent) : Card(parent) {
    setObjectName(QStringLiteral("detail.access"));
    setRadius(20);
    setBorder(true);
    setSurfaceOpacity(0.95);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    auto* pills = new QWidget(this);
    auto* pillFlow = new FlowLayout(pills, 10, 10);
    pillFlow->setContentsMargins(0, 0, 0, 0);
    m_visibilityPill = new MetaPill(QStringLiteral("visibility"), QStringLiteral("detail.access.visibility"), pills);
    m_ratingPill = new MetaPill(QStringLiteral("star"), QStringLiteral("detail.access.rating"), pills);
    m_userPill = new MetaPill(QStringLiteral("person"), QStringLiteral("detail.access.userRating"), pills);
    pillFlow->addWidget(m_visibilityPill);
    pillFlow->addWidget(m_ratingPill);
    pillFlow->addWidget(m_userPill);
    column->addWidget(pills);

    m_selector = new QWidget(this);
    auto* selectorColumn = new QVBoxLayout(m_selector);
    // The gap above the selector is a margin inside it, not spacing in the column, so it
    // disappears when the selector is hidden. The actions row below does the same with its 12 px.
    selectorColumn->setContentsMargins(0, 16, 0, 0);
    m_visibility = new QComboBox;
    m_visibility->setObjectName(QStringLiteral("detail.access.visibilitySelector"));
    // Each item carries its enum value as data. The handler and apply() go by that data and not by
    // position, so the items can be reordered.
    m_visibility->addItem(QStringLiteral("Private"), int(DeckVisibility::Private));
    m_visibility->addItem(QStringLiteral("Public"), int(DeckVisibility::Public));
    m_visibility->setMaximumWidth(320);
    selectorColumn->addWidget(labelledField(QStringLiteral("Visibility"), m_visibility, m_selector));
    column->addWidget(m_selector);

    m_actions = new QWidget(this);
    auto* actionFlow = new FlowLayout(m_actions, 10, 10);
    actionFlow->setContentsMargins(0, 12, 0, 0);
    m_share = panelButton(QStringLiteral("Share deck"), ButtonVariant::kOutlined, QStringLiteral("person_add"),
                          QStringLiteral("detail.access.share"), m_actions);
    m_rate = panelButton(QStringLiteral("Rate deck"), ButtonVariant::kOutlined, QStringLiteral("star"),
                         QStringLiteral("detail.access.rate"), m_actions);
    // A text button: its icon takes the colour of its label, as the theme gives it.
    m_report = themedButton(QStringLiteral("Report"), ButtonVariant::kText, QStringLiteral("detail.access.report"), QStringLiteral("report"),
                            m_actions);
    m_report->setMinimumHeight(36);
    actionFlow->addWidget(m_share);
    actionFlow->addWidget(m_rate);
    actionFlow->addWidget(m_report);
    column->addWidget(m_actions);

    // activated comes from the user's choice and not from setCurrentIndex(), so apply() cannot
    // trigger it. It also comes when the current item is picked again, and the comparison with the
    // last applied view drops that case. The combo box then shows the new choice until the next
    // apply() puts it back to the view's value.
    connect(m_visibility, &QComboBox::activated, this, [this](int index) {
        const auto chosen = DeckVisibility(m_visibility->itemData(index).toInt());
        if (chosen != m_view.visibility) emit visibilityChosen(chosen);
    });
    connect(m_share, &QPushButton::clicked, this, &DeckAccessPanel::shareRequested);
    connect(m_rate, &QPushButton::clicked, this, &DeckAccessPanel::rateRequested);
    connect(m_report, &QPushButton::clicked, this, &DeckAccessPanel::reportRequested);
}

void DeckAccessPanel::apply(const DeckAccessView& view) {
    // Stored because the visibility handler compares a choice with the view last shown.
    m_view = view;
    const AppPalette palette = AppPaletteContext::palette(this);
    // Redrawn with the palette of this call, since these two icons hold fixed colours. The report
    // button is left out because its icon follows the theme.
    m_share->setIcon(Icons::icon(QStringLiteral("person_add"), palette.ink, 18));
    m_rate->setIcon(Icons::icon(QStringLiteral("star"), palette.ink, 18));
    m_visibilityPill->setLabel(view.visibility == DeckVisibility::Public ? QStringLiteral("Public") : QStringLiteral("Private"));
    m_ratingPill->setLabel(access_panel::ratingLabel(view.ratingAverage, view.ratingCount));
    m_userPill->setLabel(access_panel::userRatingLabel(view.userRating));
    m_selector->setVisible(view.showVisibilitySelector);
    {
        // Signals are blocked while the index is set, so that showing the view's visibility is not
        // reported as a change. The blocker ends with this scope, before the rest of the panel is
        // updated.
        const QSignalBlocker block(m_visibility);
        m_visibility->setCurrentIndex(m_visibility->findData(int(view.visibility)));
    }
    // Locked while a change is under way, so a second choice cannot be made before the first is
    // settled. The rate button is held back in the same way by `rating`.
    m_visibility->setEnabled(!view.updatingVisibility);
    m_share->setVisible(view.showShare);
    m_rate->setVisible(view.showRate);
    m_rate->setText(view.userRating ? QStringLiteral("Update rating") : QStringLiteral("Rate deck"));
    m_rate->setEnabled(!view.rating);
    m_report->setVisible(view.showReport);
    // The row goes when none of its buttons is wanted, and its top margin with it. The view's
    // flags are tested and not isVisible(), which is false for a button whose parent is hidden and
    // would keep the row from coming back.
    m_actions->setVisible(view.showShare || view.showRate || view.showReport);
    updateGeometry();
}
