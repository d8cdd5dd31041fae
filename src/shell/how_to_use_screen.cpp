#include "shell/how_to_use_screen.h"

#include "theme/app_theme.h"
#include "uikit/card.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/tone_label.h"
#include "widgets/backdrop.h"
#include "widgets/section_card.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVariantAnimation>

#include <cmath>

namespace {

// The row of step segments: teal up to and including the current step, faint line after it.
class StepProgress final : public QWidget {
public:
    StepProgress(int count, QWidget* parent) : QWidget(parent), m_count(count) {
        setFixedHeight(6);
        setObjectName(QStringLiteral("howTo.progress"));
    }
    void setCurrent(int current) {
        m_current = current;
        update();
    }
    int current() const { return m_current; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (m_count <= 0) return;
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double gap = 6;
        const double w = (width() - gap * (m_count - 1)) / m_count;
        for (int i = 0; i < m_count; ++i) {
            p.setBrush(i <= m_current ? pal.teal : AppPalette::withOpacity(pal.line, 0.7));
            p.drawRoundedRect(QRectF(i * (w + gap), 0, w, 6), 3, 3);
        }
    }

private:
    int m_count;
    int m_current = 0;
};

// A box of the mock-ups: a palette slot, hairline border, rounded corners (a pill for radius -1).
Card* previewBox(QColor AppPalette::*fill, int radius, QWidget* parent = nullptr) {
    auto* box = new Card(parent);
    box->setFill(fill);
    box->setBorder(true);
    box->setRadius(std::max(0, radius));
    box->setFullyRounded(radius < 0);
    return box;
}

// The ink block of the studio mock-up with its white label.
class InkBlock final : public QWidget {
public:
    explicit InkBlock(QWidget* parent) : QWidget(parent) {
        setFixedHeight(44);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.ink);
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        p.setPen(pal.canvas.lightness() < 128 ? pal.canvas : QColor(Qt::white));
        p.setFont(AppTheme::type().bodyMedium.withWeight(600).font());
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Generate deck"));
    }
};

ToneLabel* text(const QString& s, const TextStyle& style, double opacity = 1.0, QWidget* parent = nullptr) {
    auto* l = new ToneLabel(s, style, &AppPalette::ink, opacity, parent);
    return l;
}

QWidget* pill(const QString& label, QColor AppPalette::*fill, const TextStyle& style, double opacity, int padX, int padY) {
    auto* box = previewBox(fill, -1);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(padX, padY, padX, padY);
    h->addWidget(text(label, style, opacity, box));
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

QWidget* previewHeader(const QString& title) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(text(title, AppTheme::type().titleMedium.withWeight(700)), 1);
    h->addWidget(pill(QStringLiteral("Example"), &AppPalette::canvas, AppTheme::type().bodySmall, 0.6, 10, 4));
    return row;
}

QWidget* previewField(const QString& label, const QString& value) {
    auto* box = previewBox(&AppPalette::canvas, 12);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(12, 10, 12, 10);
    h->setSpacing(0);
    h->addWidget(text(label + QStringLiteral(": "), AppTheme::type().bodyMedium.withWeight(600), 0.6, box));
    auto* v = text(value, AppTheme::type().bodyMedium, 1.0, box);
    v->setElided(true);
    h->addWidget(v, 1);
    return box;
}

QWidget* previewDeckCard(const QString& title, const QString& meta) {
    auto* box = previewBox(&AppPalette::canvas, 14);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(6);
    auto* t = text(title, AppTheme::type().bodyMedium.withWeight(600), 1.0, box);
    t->setObjectName(QStringLiteral("howTo.deckTitle"));
    t->setWordWrap(true);
    t->setMaxLines(2);
    v->addWidget(t);
    v->addWidget(text(meta, AppTheme::type().bodySmall, 0.6, box));
    v->addStretch(1);
    return box;
}

QWidget* previewListItem(const QString& title, const QString& meta) {
    auto* box = previewBox(&AppPalette::canvas, 12);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(12, 10, 12, 10);
    auto* v = new QVBoxLayout;
    v->setSpacing(2);
    auto* t = text(title, AppTheme::type().bodyMedium.withWeight(600), 1.0, box);
    t->setElided(true);
    v->addWidget(t);
    v->addWidget(text(meta, AppTheme::type().bodySmall, 0.6, box));
    h->addLayout(v, 1);
    h->addWidget(pill(QStringLiteral("Review"), &AppPalette::surface, AppTheme::type().bodySmall.withWeight(600), 1.0, 10, 4));
    return box;
}

QWidget* previewSettingRow(const QString& label, const QString& value) {
    auto* box = previewBox(&AppPalette::canvas, 12);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(12, 10, 12, 10);
    h->addWidget(text(label, AppTheme::type().bodyMedium.withWeight(600), 0.7, box), 1);
    h->addWidget(text(value, AppTheme::type().bodyMedium, 1.0, box));
    return box;
}

QWidget* previewChips(const QStringList& labels) {
    auto* row = new QWidget;
    auto* flow = new FlowLayout(row, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const auto& label : labels) flow->addWidget(pill(label, &AppPalette::surface, AppTheme::type().bodySmall.withWeight(600), 0.7, 12, 6));
    return row;
}

QWidget* buildPreview(HowToPreviewKind kind) {
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("howTo.preview"));
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);
    switch (kind) {
    case HowToPreviewKind::studio:
        v->addWidget(previewHeader(QStringLiteral("Studio")));
        v->addWidget(previewField(QStringLiteral("Topic"), QStringLiteral("French vegetables")));
        v->addWidget(previewField(QStringLiteral("Style"), QStringLiteral("Black-lined illustrations")));
        v->addWidget(previewChips({QStringLiteral("Text"), QStringLiteral("Images"), QStringLiteral("Audio")}));
        v->addWidget(new InkBlock(pane));
        break;
    case HowToPreviewKind::browse: {
        v->addWidget(previewHeader(QStringLiteral("Browse")));
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(previewDeckCard(QStringLiteral("Italian travel essentials"), QStringLiteral("★ 4.8 • 18 cards")), 1);
        row->addWidget(previewDeckCard(QStringLiteral("Biology: cell membranes"), QStringLiteral("★ 4.6 • 12 cards")), 1);
        v->addLayout(row);
        auto* bar = previewBox(&AppPalette::line, -1);
        bar->setFixedHeight(10);
        v->addWidget(bar);
        break;
    }
    case HowToPreviewKind::library:
        v->addWidget(previewHeader(QStringLiteral("Library")));
        v->addWidget(previewListItem(QStringLiteral("Portuguese grocery shopping"), QStringLiteral("8 due • 24 cards")));
        v->addWidget(previewListItem(QStringLiteral("French travel phrases"), QStringLiteral("Scheduled • 18 cards")));
        break;
    case HowToPreviewKind::review: {
        v->addWidget(previewHeader(QStringLiteral("Review")));
        auto* card = previewBox(&AppPalette::canvas, 18);
        auto* cv = new QVBoxLayout(card);
        cv->setContentsMargins(16, 16, 16, 16);
        cv->setSpacing(8);
        cv->addWidget(text(QStringLiteral("Question"), AppTheme::type().bodyMedium.withWeight(600), 1.0, card));
        auto* q = text(QStringLiteral("How do you say “train station” in Spanish?"), AppTheme::type().bodyMedium, 1.0, card);
        q->setWordWrap(true);
        cv->addWidget(q);
        auto* inner = previewBox(&AppPalette::surface, 12, card);
        auto* iv = new QVBoxLayout(inner);
        iv->setContentsMargins(12, 10, 12, 10);
        auto* hint = text(QStringLiteral("Tap reveal to show the answer."), AppTheme::type().bodySmall, 0.7, inner);
        hint->setWordWrap(true);
        iv->addWidget(hint);
        cv->addWidget(inner);
        v->addWidget(card);
        v->addWidget(previewChips({QStringLiteral("Again"), QStringLiteral("Good"), QStringLiteral("Easy")}));
        break;
    }
    case HowToPreviewKind::settings:
        v->addWidget(previewHeader(QStringLiteral("Settings")));
        v->addWidget(previewSettingRow(QStringLiteral("Playback speed"), QStringLiteral("1.0x")));
        v->addWidget(previewSettingRow(QStringLiteral("Auto play audio"), QStringLiteral("On")));
        v->addWidget(previewSettingRow(QStringLiteral("Supabase status"), QStringLiteral("Connected")));
        break;
    }
    v->addStretch(1);
    return pane;
}

// The 48 px accent tile of a step card.
class AccentTile final : public QWidget {
public:
    AccentTile(const QString& icon, HowToAccent accent, QWidget* parent) : QWidget(parent), m_icon(icon), m_accent(accent) {
        Icons::setName(this, icon);
        setObjectName(QStringLiteral("howTo.stepIcon"));
        setFixedSize(48, 48);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QColor color = howToAccentColor(m_accent, AppPaletteContext::palette(this));
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppPalette::withOpacity(color, 0.2));
        p.drawRoundedRect(QRectF(rect()), 16, 16);
        Icons::paint(p, QRectF(12, 12, 24, 24), m_icon, color);
    }

private:
    QString m_icon;
    HowToAccent m_accent;
};

Card* stepCard(double opacity) {
    auto* card = new Card;
    card->setRadius(24);
    card->setBorder(true);
    card->setSurfaceOpacity(opacity);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(0);
    return card;
}

// One step: the explanation card and the mock-up card, side by side from 900 px, else stacked in
// a column that scrolls.
class StepPage final : public QScrollArea {
public:
    explicit StepPage(const HowToStep& step, QWidget* parent = nullptr) : QScrollArea(parent) {
        setObjectName(QStringLiteral("howTo.page.") + step.id);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
        setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; } "
                                     "QWidget#qt_scrollarea_viewport, QWidget#howTo\\.pageBody { background: transparent; }"));
        auto* body = new QWidget;
        body->setObjectName(QStringLiteral("howTo.pageBody"));
        auto* outer = new QVBoxLayout(body);
        outer->setContentsMargins(0, 0, 0, 0);
        // The cards take the height their content needs; the page's free height stays below them.
        m_layout = new QBoxLayout(QBoxLayout::LeftToRight);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(24);
        outer->addLayout(m_layout);
        outer->addStretch(1);

        Card* info = stepCard(0.95);
        info->setObjectName(QStringLiteral("howTo.stepCard"));
        auto* iv = static_cast<QVBoxLayout*>(info->layout());
        iv->addWidget(new AccentTile(step.icon, step.accent, info));
        iv->addSpacing(16);
        auto* tabLabel = text(step.tabLabel, AppTheme::type().labelLarge, 1.0, info);
        tabLabel->setObjectName(QStringLiteral("howTo.tabLabel"));
        iv->addWidget(tabLabel);
        iv->addSpacing(6);
        auto* title = text(step.title, AppTheme::type().headlineSmall, 1.0, info);
        title->setObjectName(QStringLiteral("howTo.stepTitle"));
        title->setWordWrap(true);
        iv->addWidget(title);
        iv->addSpacing(10);
        auto* description = text(step.description, AppTheme::type().bodyLarge, 0.75, info);
        description->setWordWrap(true);
        iv->addWidget(description);
        iv->addStretch(1);
        iv->addSpacing(20);
        auto* action = pill(step.actionLabel, &AppPalette::canvas, AppTheme::type().bodyMedium.withWeight(600), 1.0, 14, 8);
        action->setObjectName(QStringLiteral("howTo.actionPill"));
        iv->addWidget(action, 0, Qt::AlignLeft);

        Card* preview = stepCard(0.9);
        preview->setObjectName(QStringLiteral("howTo.previewCard"));
        preview->layout()->addWidget(buildPreview(step.previewKind));

        m_layout->addWidget(info, 1);
        m_layout->addWidget(preview, 1);
        setWidget(body);
    }

    void setSideBySide(bool sideBySide) {
        m_layout->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        m_layout->setSpacing(sideBySide ? 24 : 16);
        setVerticalScrollBarPolicy(sideBySide ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAsNeeded);
    }

private:
    QBoxLayout* m_layout;
};

}  // namespace

HowToUseScreen::HowToUseScreen(HowToFlow flow, int initialStep, QWidget* parent)
    : QWidget(parent), m_flow(std::move(flow)), m_turn(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("howTo"));
    Page::mark(this);
    m_step = m_flow.clampStep(initialStep);
    m_position = m_step;

    m_backdrop = new AppBackdrop(this);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(28, 24, 28, 24);
    v->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = text(m_flow.title, AppTheme::type().headlineLarge, 1.0, this);
    title->setObjectName(QStringLiteral("howTo.title"));
    titles->addWidget(title);
    auto* subtitle = text(m_flow.subtitle, AppTheme::type().bodySmall, 0.6, this);
    subtitle->setObjectName(QStringLiteral("howTo.subtitle"));
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("howTo.close"));
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setAutoRaise(true);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setIcon(Icons::icon(QStringLiteral("close"), AppPaletteContext::palette(this).ink, 24));
    m_close->setIconSize(QSize(24, 24));
    m_close->setFixedSize(44, 44);
    header->addWidget(m_close, 0, Qt::AlignTop);
    v->addLayout(header);
    v->addSpacing(16);

    auto* progress = new StepProgress(int(m_flow.steps.size()), this);
    m_progress = progress;
    v->addWidget(progress);
    v->addSpacing(20);

    m_viewport = new QWidget(this);
    m_viewport->setObjectName(QStringLiteral("howTo.pages"));
    m_viewport->setAttribute(Qt::WA_NoSystemBackground);
    for (const auto& step : m_flow.steps) m_pages << new StepPage(step, m_viewport);
    v->addWidget(m_viewport, 1);
    v->addSpacing(20);

    auto* controls = new QHBoxLayout;
    m_back = themedButton(QStringLiteral("Back"), ButtonVariant::kText, QStringLiteral("howTo.back"));
    m_skip = themedButton(QStringLiteral("Skip"), ButtonVariant::kText, QStringLiteral("howTo.skip"));
    m_next = themedButton(QStringLiteral("Next"), ButtonVariant::kFilled, QStringLiteral("howTo.next"));
    m_next->setMinimumWidth(120);
    controls->addWidget(m_back);
    controls->addStretch(1);
    controls->addWidget(m_skip);
    controls->addSpacing(8);
    controls->addWidget(m_next);
    v->addLayout(controls);

    m_turn->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_position = value.toDouble();
        placePages();
    });
    connect(m_turn, &QVariantAnimation::finished, this, [this] { settle(int(std::lround(m_position))); });
    connect(m_back, &QPushButton::clicked, this, &HowToUseScreen::back);
    connect(m_next, &QPushButton::clicked, this, &HowToUseScreen::next);
    connect(m_skip, &QPushButton::clicked, this, &HowToUseScreen::close);
    connect(m_close, &QToolButton::clicked, this, &HowToUseScreen::close);
    updateControls();
}

bool HowToUseScreen::isSideBySide() const { return width() >= kSideBySideFrom; }

void HowToUseScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    for (QWidget* page : std::as_const(m_pages)) static_cast<StepPage*>(page)->setSideBySide(isSideBySide());
    placePages();
}

void HowToUseScreen::placePages() {
    const int w = m_viewport->width();
    const int h = m_viewport->height();
    for (int i = 0; i < m_pages.size(); ++i) {
        const int x = int(std::lround((i - m_position) * w));
        m_pages[i]->setGeometry(x, 0, w, h);
        // Pages out of sight are hidden so they take no focus or clicks.
        m_pages[i]->setVisible(x > -w && x < w);
    }
}

void HowToUseScreen::goToStep(int step) {
    step = m_flow.clampStep(step);
    m_turn->stop();
    const int duration = Motion::duration(kTurnMs);
    if (duration == 0 || !isVisible()) {
        m_position = step;
        placePages();
        settle(step);
        return;
    }
    m_turn->setStartValue(m_position);
    m_turn->setEndValue(double(step));
    m_turn->setDuration(duration);
    m_turn->start();
}

void HowToUseScreen::settle(int step) {
    step = m_flow.clampStep(step);
    m_position = step;
    placePages();
    if (step == m_step) {
        updateControls();
        return;
    }
    m_step = step;
    updateControls();
    emit stepChanged(step);
}

void HowToUseScreen::next() {
    if (m_step < int(m_flow.steps.size()) - 1) goToStep(m_step + 1);
    else close();
}

void HowToUseScreen::back() {
    if (m_step > 0) goToStep(m_step - 1);
}

void HowToUseScreen::close() {
    emit closeRequested();
    if (auto* nav = Navigator::of(this); nav && nav->currentPage() == this) nav->pop();
}

void HowToUseScreen::updateControls() {
    static_cast<StepProgress*>(m_progress)->setCurrent(m_step);
    m_next->setText(m_step < int(m_flow.steps.size()) - 1 ? QStringLiteral("Next") : QStringLiteral("Done"));
}

// Swiping: a mouse drag across the pages, or a horizontal scroll of a touchpad, turns them.
void HowToUseScreen::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_viewport->geometry().contains(event->position().toPoint())) {
        m_dragging = true;
        m_turn->stop();
        m_dragStartX = event->position().x();
        m_dragStartPosition = m_position;
    }
    QWidget::mousePressEvent(event);
}

void HowToUseScreen::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && m_viewport->width() > 0) {
        const double moved = (event->position().x() - m_dragStartX) / m_viewport->width();
        m_position = std::clamp(m_dragStartPosition - moved, 0.0, double(m_pages.size() - 1));
        placePages();
    }
    QWidget::mouseMoveEvent(event);
}

void HowToUseScreen::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragging) {
        m_dragging = false;
        const double moved = m_position - m_dragStartPosition;
        int target = int(std::lround(m_dragStartPosition));
        // A short flick is enough to turn a page.
        if (moved > 0.15) target += 1;
        else if (moved < -0.15) target -= 1;
        goToStep(target);
    }
    QWidget::mouseReleaseEvent(event);
}

void HowToUseScreen::wheelEvent(QWheelEvent* event) {
    const int dx = event->angleDelta().x();
    if (dx == 0) {
        QWidget::wheelEvent(event);
        return;
    }
    m_wheelDelta += dx;
    if (std::abs(m_wheelDelta) >= 120) {
        goToStep(m_step + (m_wheelDelta < 0 ? 1 : -1));
        m_wheelDelta = 0;
    }
    event->accept();
}
