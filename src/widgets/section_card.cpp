/*
 * Supplies the parts that pages are assembled from: a titled card, an icon row, a scrolling
 * column, a header that folds when narrow, buttons with theme-coloured icons and a thin progress
 * bar. Layouts are built in the constructors, and later calls change texts, insets or direction.
 * Callers handle themed buttons as plain QPushButton pointers, and the two icon functions find the
 * concrete type again with a cast. A button's icon colour depends on its variant property, its
 * enabled state and the palette, so it is redrawn when Qt reports a change.
 */
#include "widgets/section_card.h"

#include "theme/app_theme.h"
#include "uikit/icons.h"
#include "uikit/theme_applier.h"
#include "uikit/tone_label.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

// The 42 px box in the canvas colour holding a 20 px icon.
class IconBox final : public QWidget {
public:
    IconBox(const QString& icon, QWidget* parent) : QWidget(parent), m_icon(icon) {
        setFixedSize(42, 42);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(pal.line, 1));
        p.setBrush(pal.canvas);
        // The half-pixel inset keeps the 1 px outline sharp and inside the box.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        // 11 px on each side of the 20 px icon fills the 42 px box, so the icon is centred.
        Icons::paint(p, QRectF(11, 11, 20, 20), m_icon, pal.ink);
    }

private:
    QString m_icon;
};

// A button whose icon follows the theme: it is redrawn in the button's text colour whenever the
// palette changes.
class ThemedButton final : public QPushButton {
public:
    ThemedButton(const QString& text, const QString& icon, QWidget* parent) : QPushButton(text, parent), m_icon(icon) {
        Icons::setName(this, icon);
        // The variant property is not set yet at this point, so this first icon gets the default
        // ink colour; themedButton has it redrawn afterwards.
        refreshIcon();
    }

    const QString& iconName() const { return m_icon; }
    void setIconName(const QString& icon) {
        if (icon == m_icon) return;
        m_icon = icon;
        Icons::setName(this, icon);
        // refreshIcon returns early on an empty name, so the old picture has to be removed here or
        // it would stay on the button.
        if (icon.isEmpty()) setIcon(QIcon());
        refreshIcon();
    }

protected:
    bool event(QEvent* event) override {
        // The base class handles the event first, so the icon is redrawn against the updated
        // state; its result is passed on unchanged.
        const bool result = QPushButton::event(event);
        // Enabled changes count as well as theme changes, because a disabled button's icon is
        // drawn fainter.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
            event->type() == QEvent::StyleChange || event->type() == QEvent::EnabledChange) {
            refreshIcon();
        }
        return result;
    }

private:
    void refreshIcon() {
        // The flag ends a nested call, should setting the icon lead back into event() and from
        // there to here.
        if (m_icon.isEmpty() || m_refreshing) return;
        m_refreshing = true;
        const auto pal = AppPaletteContext::palette(this);
        const QString variant = property(ButtonVariant::kProperty).toString();
        // The colours the application style sheet gives each variant's text.
        const bool dark = pal.canvas.lightness() < 128;
        // Ink is the default for any variant not matched below. Danger uses white, filled uses the
        // theme's foreground for filled buttons, and the text variant turns teal on a dark canvas
        // only; on a light one it stays ink. Dark means a canvas lightness below 128 on QColor's 0
        // to 255 scale, so 30 is dark and 240 is light.
        QColor color = pal.ink;
        if (variant == QLatin1String(ButtonVariant::kDanger)) color = Qt::white;
        else if (variant == QLatin1String(ButtonVariant::kFilled)) color = AppTheme::build(pal, dark).filledButton().foreground;
        else if (variant == QLatin1String(ButtonVariant::kText) && dark) color = pal.teal;
        // Applied after the variant is resolved, so whichever colour was chosen is dimmed in the
        // same way.
        if (!isEnabled()) color = AppPalette::withOpacity(color, 0.4);
        setIcon(Icons::icon(m_icon, color, 18));
        setIconSize(QSize(18, 18));
        m_refreshing = false;
    }

    QString m_icon;
    bool m_refreshing = false;
};

}  // namespace

// The returned button belongs to the given parent. An empty icon name gives a button with text
// alone.
QPushButton* themedButton(const QString& text, const char* variant, const QString& objectName, const QString& icon, QWidget* parent) {
    auto* b = new ThemedButton(text, icon, parent);
    b->setObjectName(objectName);
    b->setProperty(ButtonVariant::kProperty, QString::fromLatin1(variant));
    b->setCursor(Qt::PointingHandCursor);
    // The icon colour depends on the variant, known only now.
    b->setEnabled(false);
    // Each switch sends an EnabledChange event, whose handler redraws the icon with the variant
    // now in place. Enabling a button that is already enabled sends nothing, hence the pair; the
    // second step leaves the icon at full strength.
    b->setEnabled(true);
    return b;
}

// The cast yields null for a null pointer or a button not made by themedButton, and the call then
// does nothing.
void setThemedButtonIcon(QPushButton* button, const QString& icon) {
    if (auto* themed = dynamic_cast<ThemedButton*>(button)) themed->setIconName(icon);
}

// An empty result means either a themed button without an icon or a button of another kind; the
// two cannot be told apart from it.
QString themedButtonIcon(const QPushButton* button) {
    const auto* themed = dynamic_cast<const ThemedButton*>(button);
    return themed ? themed->iconName() : QString();
}

// ---- SectionCard ----------------------------------------------------------------------------------

namespace {
BoxShadow sectionShadow() { return BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette().shadow, 0.05), QPointF(0, 10), 16, 0}; }
}  // namespace

SectionCard::SectionCard(const QString& title, const QString& subtitle, QWidget* parent) : Card(parent) {
    setBorder(true);
    setRadius(22);
    setShadow(sectionShadow());
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(20, 20, 20, 20);
    v->setSpacing(0);
    m_title = new ToneLabel(title, AppTheme::type().titleLarge, &AppPalette::ink, 1.0, this);
    m_title->setObjectName(QStringLiteral("card.title"));
    m_title->setWordWrap(true);
    v->addWidget(m_title);
    v->addSpacing(6);
    m_subtitle = new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
    m_subtitle->setObjectName(QStringLiteral("card.subtitle"));
    m_subtitle->setWordWrap(true);
    v->addWidget(m_subtitle);
    v->addSpacing(16);
    // Left empty here for the card's own content. Its margins are zero because the outer layout
    // already insets everything by 20 px.
    m_content = new QVBoxLayout;
    m_content->setSpacing(0);
    m_content->setContentsMargins(0, 0, 0, 0);
    v->addLayout(m_content);
}

void SectionCard::setSubtitle(const QString& subtitle) { m_subtitle->setText(subtitle); }

QString SectionCard::title() const { return m_title->text(); }

QString SectionCard::subtitle() const { return m_subtitle->text(); }

// ---- IconRow ---------------------------------------------------------------------------------------

IconRow::IconRow(Kind kind, const QString& icon, const QString& title, const QString& subtitle, QWidget* trailing, QWidget* parent)
    : QWidget(parent), m_trailing(trailing) {
    Icons::setName(this, icon);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    h->addWidget(new IconBox(icon, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title = new ToneLabel(title, AppTheme::type().titleMedium.withWeight(600), &AppPalette::ink, 1.0, this);
    m_title->setObjectName(QStringLiteral("row.title"));
    // Detail rows keep the title and subtitle elided, with a slightly stronger subtitle at 0.7
    // opacity. Other kinds wrap their texts and can grow in height.
    const bool detail = kind == Kind::Detail;
    m_subtitle = new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, detail ? 0.7 : 0.6, this);
    m_subtitle->setObjectName(QStringLiteral("row.subtitle"));
    if (detail) {
        m_title->setElided(true);
        m_subtitle->setElided(true);
    } else {
        // A long word (an e-mail address, a key name) breaks rather than widen the row.
        for (ToneLabel* label : {m_title, m_subtitle}) {
            label->setWordWrap(true);
            label->setBreakLongWords(true);
        }
    }
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The stretch gives the texts all the spare width, which pushes a trailing widget to the right
    // edge.
    h->addLayout(texts, 1);
    // The trailing widget is optional. When given, it becomes a child of the row and is destroyed
    // with it.
    if (trailing) {
        trailing->setParent(this);
        h->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

void IconRow::setTitle(const QString& title) { m_title->setFullText(title); }

void IconRow::setSubtitle(const QString& subtitle) { m_subtitle->setFullText(subtitle); }

QString IconRow::title() const { return m_title->fullText(); }

QString IconRow::subtitle() const { return m_subtitle->fullText(); }

// ---- PageColumn ------------------------------------------------------------------------------------

PageColumn::PageColumn(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, and with the horizontal bar off the page is meant to
    // scroll vertically only.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("page.body"));
    m_body->setAutoFillBackground(false);
    m_body->setAttribute(Qt::WA_NoSystemBackground);
    m_layout = new QVBoxLayout(m_body);
    m_layout->setSpacing(0);
    // The body was created without a parent; the scroll area takes ownership of it here.
    setWidget(m_body);
    // The viewport and the body are both made transparent so that what lies behind the column
    // shows. The dot in page.body is escaped, or it would be read as a class selector.
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; } "
                                 "QWidget#qt_scrollarea_viewport, QWidget#page\\.body { background: transparent; }"));
    // Starts with the wide insets, so a compact page needs a later call with true.
    applyInsets(false);
}

// In a column 600 px wide, the body's content gets 560 px when compact and 520 px otherwise. It
// only sets margins, so it can be called repeatedly.
void PageColumn::applyInsets(bool compact) {
    const int h = compact ? 20 : 40;
    const int v = compact ? 28 : 36;
    m_layout->setContentsMargins(h, v, h, v);
}

// ---- PageHeader ------------------------------------------------------------------------------------

PageHeader::PageHeader(const QString& title, const QString& subtitle, QWidget* button, QWidget* parent)
    : QWidget(parent), m_button(button) {
    // The two labels share one widget so that the outer layout has just two items, and turning its
    // direction moves the button as a whole.
    m_titles = new QWidget(this);
    auto* v = new QVBoxLayout(m_titles);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto* t = new ToneLabel(title, AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, m_titles);
    t->setObjectName(QStringLiteral("header.title"));
    t->setWordWrap(true);
    auto* s = new ToneLabel(subtitle, AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, m_titles);
    s->setObjectName(QStringLiteral("header.subtitle"));
    s->setWordWrap(true);
    v->addWidget(t);
    v->addWidget(s);
    m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(16);
    m_layout->addWidget(m_titles, 1);
    // The button is required: it is used here without a null check and again in arrange() for its
    // size hint. The header becomes its parent.
    button->setParent(this);
    m_layout->addWidget(button, 0, Qt::AlignRight | Qt::AlignVCenter);
}

void PageHeader::resizeEvent(QResizeEvent* event) {
    // Every resize leads to arrange(), which compares the new width with the space needed.
    QWidget::resizeEvent(event);
    arrange();
}

void PageHeader::arrange() {
    // Side by side while the titles keep a reasonable line length next to the button.
    const int needed = 320 + 16 + m_button->sizeHint().width();
    // The sum is 320 px for the titles, the layout's 16 px spacing and the button's preferred
    // width. With a 120 px button that makes 456: a header 455 px wide is stacked, one of 456 is
    // not.
    const bool stacked = width() < needed;
    // Without this return, each step of a window resize would set direction and alignment again
    // and invalidate the layout for nothing.
    if (stacked == m_stacked) return;
    m_stacked = stacked;
    m_layout->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    // Stacked, the button lines up with the left edge of the titles; side by side, it sits at the
    // right and is centred vertically.
    m_layout->setAlignment(m_button, stacked ? Qt::AlignLeft : (Qt::AlignRight | Qt::AlignVCenter));
}

QProgressBar* thinProgressBar(QWidget* parent, int height) {
    auto* bar = new QProgressBar(parent);
    // An empty range is Qt's busy indicator. A caller that knows its progress sets a real range
    // and value on the returned bar.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(height);
    // The sheet is produced by a function of the palette, so its colours are not baked into the
    // text here. HexArgb keeps the alpha channel, which the plain colour name would drop.
    setThemedStyleSheet(bar, [=](const AppPalette& pal) {
        return QStringLiteral("QProgressBar { border: none; background: %1; } QProgressBar::chunk { background: %2; }")
            .arg(pal.line.name(QColor::HexArgb), pal.teal.name(QColor::HexArgb));
    });
    return bar;
}
