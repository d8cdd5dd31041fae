#include "screens/library/expansion_dialog.h"

#include "services/open_ai_cost_estimator.h"
#include "state/auth_controller.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/flow_layout.h"
#include "uikit/toggle_switch.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"
#include "widgets/stop_slider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// A switch row: title over subtitle, the switch at the right.
QWidget* switchRow(const QString& name, const QString& title, const QString& subtitle, ToggleSwitch** toggle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new ToneLabel(title, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, row));
    auto* sub = new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, row);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    h->addLayout(texts, 1);
    *toggle = new ToggleSwitch(row);
    (*toggle)->setObjectName(name);
    (*toggle)->setAccessibleName(title);
    h->addWidget(*toggle, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

// ---- CostSummaryPanel ----------------------------------------------------------------------------

CostSummaryPanel::CostSummaryPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("expansion.summary"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(6);
    auto* top = new QHBoxLayout;
    m_title = new ToneLabel({}, AppTheme::type().bodySmall.withWeight(600), &AppPalette::ink, 1.0, this);
    m_title->setObjectName(QStringLiteral("summary.title"));
    m_amount = new ToneLabel({}, AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, this);
    m_amount->setObjectName(QStringLiteral("summary.amount"));
    top->addWidget(m_title, 1);
    top->addWidget(m_amount);
    v->addLayout(top);
    m_tokens = new ToneLabel({}, AppTheme::type().bodySmall, &AppPalette::ink, 0.65, this);
    m_tokens->setObjectName(QStringLiteral("summary.tokens"));
    m_parts = new ToneLabel({}, AppTheme::type().bodySmall, &AppPalette::ink, 0.65, this);
    m_parts->setObjectName(QStringLiteral("summary.parts"));
    m_detail = new ToneLabel({}, AppTheme::type().labelSmall, &AppPalette::ink, 0.5, this);
    m_detail->setObjectName(QStringLiteral("summary.detail"));
    for (ToneLabel* l : {m_tokens, m_parts, m_detail}) {
        l->setWordWrap(true);
        v->addWidget(l);
    }
}

void CostSummaryPanel::setText(const expansion::CostSummaryText& text) {
    m_title->setText(text.title);
    m_amount->setText(text.amount);
    m_tokens->setText(text.tokensLine);
    m_parts->setText(text.partsLine);
    m_parts->setVisible(!text.partsLine.isEmpty());
    m_detail->setText(text.detailLine);
    m_detail->setVisible(!text.detailLine.isEmpty());
}

void CostSummaryPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppPalette palette = AppPaletteContext::palette(this);
    p.setPen(QPen(palette.line, 1));
    p.setBrush(palette.canvas);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---- DeckExpansionDialog -------------------------------------------------------------------------

DeckExpansionDialog::DeckExpansionDialog(const DeckLibraryItem& item, const DeckDraft& deck, bool owner,
                                         const AuthController* auth, QWidget* parent)
    : Dialog(QStringLiteral("Add cards to ") + item.title,
             QStringLiteral("Generate new cards that expand this deck without repeating what you already have."), parent),
      m_deck(deck), m_owner(owner), m_auth(auth), m_values(expansion::initialDialogValues(deck, owner)) {
    setObjectName(QStringLiteral("expansionDialog"));
    setMaximumOverlayWidth(480);
    setCornerRadius(24);
    setInnerSpace(QMargins(24, 24, 24, 24));
    const AppPalette palette = AppPaletteContext::palette();
    if (auto* message = findChild<ToneLabel*>(QStringLiteral("dialog.message"))) message->setTone(&AppPalette::ink, 0.6);

    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(14);

    // Amount.
    m_amount = new QWidget(body);
    auto* av = new QVBoxLayout(m_amount);
    av->setContentsMargins(0, 0, 0, 0);
    av->setSpacing(4);
    auto* row = new QHBoxLayout;
    m_amountLabel = new QLabel(m_amount);
    m_amountLabel->setObjectName(QStringLiteral("expansion.amount"));
    m_amountLabel->setFont(AppTheme::type().titleSmall.withWeight(600).font());
    m_totalLabel = new QLabel(m_amount);
    m_totalLabel->setObjectName(QStringLiteral("expansion.total"));
    m_totalLabel->setFont(AppTheme::type().titleSmall.withWeight(600).font());
    row->addWidget(m_amountLabel, 1);
    row->addWidget(m_totalLabel);
    av->addLayout(row);
    m_slider = new StopSlider(1, 25, 24, m_amount);
    m_slider->setObjectName(QStringLiteral("expansion.slider"));
    // Tall enough for the overlay around the thumb.
    m_slider->setMinimumHeight(2 * StopSlider::kOverlayRadius);
    m_slider->setStyleSheet(QStringLiteral(
                                "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                                "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                                "QSlider::handle:horizontal { background: %3; width: 16px; margin: -6px 0; border-radius: 8px; }")
                                .arg(palette.line.name(), palette.teal.name(), palette.ink.name()));
    m_slider->setOverlay(&AppPalette::teal, 0.12);
    // The slider's own label says the amount at the thumb: whole batches or whole cards.
    m_slider->setValueLabel([this](double value) {
        expansion::DialogValues at = m_values;
        (at.batchMode ? at.batchCount : at.cardCount) = value;
        return at.sliderLabel();
    });
    av->addWidget(m_slider);
    v->addWidget(m_amount);
    connect(m_slider, &StopSlider::realValueChanged, this, [this](double value) {
        if (m_values.batchMode) m_values.batchCount = value;
        else m_values.cardCount = value;
        refresh();
    });

    auto* note = new ToneLabel(QStringLiteral("Card count uses default settings."), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, body);
    note->setObjectName(QStringLiteral("expansion.defaultsNote"));
    m_defaultsNote = note;
    v->addWidget(note);

    if (m_owner) {
        v->addWidget(switchRow(QStringLiteral("expansion.images"), QStringLiteral("Image generation"),
                               QStringLiteral("Generate visuals for the new cards."), &m_images, body));
        v->addWidget(switchRow(QStringLiteral("expansion.batch"), QStringLiteral("Batch image mode"),
                               QStringLiteral("Render grids and slice them into cards."), &m_batch, body));
        connect(m_images, &ToggleSwitch::toggled, this, [this](bool on) {
            m_values.generateImages = on;
            if (!on) m_values.batchMode = false;
            refresh();
        });
        connect(m_batch, &ToggleSwitch::toggled, this, [this](bool on) {
            m_values.batchMode = on && m_values.generateImages;
            refresh();
        });

        m_grid = new QWidget(body);
        m_grid->setObjectName(QStringLiteral("expansion.grid"));
        auto* gv = new QVBoxLayout(m_grid);
        gv->setContentsMargins(0, 0, 0, 0);
        auto* chips = new QWidget(m_grid);
        auto* flow = new FlowLayout(chips, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        for (int g = 2; g <= 10; ++g) {
            auto* chip = new QPushButton(QStringLiteral("%1x%1").arg(g), chips);
            chip->setObjectName(QStringLiteral("expansion.grid.%1").arg(g));
            chip->setCheckable(true);
            chip->setCursor(Qt::PointingHandCursor);
            flow->addWidget(chip);
            m_chips << chip;
            connect(chip, &QPushButton::clicked, this, [this, g] {
                m_values.gridSize = g;
                refresh();
            });
        }
        gv->addWidget(chips);
        m_gridNote = new QLabel(m_grid);
        m_gridNote->setObjectName(QStringLiteral("expansion.gridNote"));
        gv->addWidget(m_gridNote);
        v->addWidget(m_grid);
    }

    m_styleBox = new QWidget(body);
    auto* sv = new QVBoxLayout(m_styleBox);
    sv->setContentsMargins(0, FloatingLabel::kRoomAbove, 0, 0);
    sv->setSpacing(0);
    m_style = new QLineEdit(m_values.imageStyle, m_styleBox);
    m_style->setObjectName(QStringLiteral("expansion.imageStyle"));
    m_style->setPlaceholderText(QStringLiteral("Leave blank to match the deck"));
    sv->addWidget(m_style);
    FloatingLabel::attach(m_style, QStringLiteral("Image style (optional)"));
    v->addWidget(m_styleBox);
    connect(m_style, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_values.imageStyle = text;
        refresh();
    });

    if (m_owner) {
        v->addWidget(switchRow(QStringLiteral("expansion.audio"), QStringLiteral("ElevenLabs audio"),
                               QStringLiteral("Generate narration for answers."), &m_audio, body));
        connect(m_audio, &ToggleSwitch::toggled, this, [this](bool on) {
            m_values.generateAudio = on;
            refresh();
        });
    }

    m_summary = new CostSummaryPanel(body);
    v->addWidget(m_summary);

    auto* scroll = new FittingScroll;
    scroll->setObjectName(QStringLiteral("expansion.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setWidget(body);
    setContent(scroll);

    addCloseButton(QStringLiteral("Cancel"))->setObjectName(QStringLiteral("expansion.cancel"));
    m_generate = addAnswerButton(QStringLiteral("Generate"), QVariant(true), ButtonVariant::kFilled);
    m_generate->setObjectName(QStringLiteral("expansion.generate"));
    refresh();
}

void DeckExpansionDialog::refresh() {
    const AppPalette palette = AppPaletteContext::palette();
    const bool batch = m_values.batchMode;
    m_amount->setVisible(m_owner || batch);
    m_defaultsNote->setVisible(!(m_owner || batch));
    m_amountLabel->setText(batch ? QStringLiteral("Batches: %1").arg(m_values.wholeBatches())
                                 : QStringLiteral("Cards: %1").arg(m_values.wholeCards()));
    m_totalLabel->setText(QStringLiteral("Total: %1").arg(m_values.total()));
    if (batch) m_slider->setStops(1, 10, 9);
    else m_slider->setStops(1, 25, 24);
    m_slider->setRealValue(batch ? m_values.batchCount : m_values.cardCount);

    if (m_owner) {
        const QSignalBlocker b1(m_images), b2(m_batch), b3(m_audio);
        m_images->setChecked(m_values.generateImages);
        m_batch->setChecked(m_values.batchMode);
        m_batch->setEnabled(m_values.generateImages);
        m_audio->setChecked(m_values.generateAudio);
        m_grid->setVisible(batch);
        const QString selected = QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 10px; padding: 6px 12px; color: %3; font-weight: 600; }")
                                     .arg(AppPalette::withOpacity(palette.teal, 0.2).name(QColor::HexArgb), palette.teal.name(), palette.ink.name());
        const QString plain = QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 10px; padding: 6px 12px; color: %2; font-weight: 600; }")
                                  .arg(palette.line.name(), AppPalette::withOpacity(palette.ink, 0.6).name(QColor::HexArgb));
        for (int i = 0; i < m_chips.size(); ++i) {
            const bool on = i + 2 == m_values.gridSize;
            m_chips[i]->setChecked(on);
            m_chips[i]->setStyleSheet(on ? selected : plain);
        }
        m_gridNote->setText(QStringLiteral("Each batch renders %1 cards.").arg(m_values.gridSize * m_values.gridSize));
    }
    m_styleBox->setVisible(m_values.generateImages || m_owner);
    m_style->setEnabled(m_values.generateImages);

    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(m_values.estimateRequest(m_deck), m_deck.cards);
    const bool signedIn = m_auth && m_auth->user();
    m_summary->setText(expansion::costSummaryText(estimate, m_values.generateImages, m_owner,
                                                  signedIn ? m_auth->effectiveTokenBalance() : std::nullopt,
                                                  signedIn && m_auth->hasUnlimitedTokens()));
    m_generate->setEnabled(m_values.total() > 0);
    *m_latest = config();
}
