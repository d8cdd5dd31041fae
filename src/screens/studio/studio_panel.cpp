/*
 * Lays out and paints the deck studio's form: header, hero line, deck type cards, generator
 * switches, generate button, progress and error lines. BuildDeckPanel keeps the last inputs it was
 * given and pushes them into its children in applyInputs; a press on a deck type or on the
 * generate button only goes out as a signal and shows once setInputs brings new values. Typed text
 * lives in the line edits, and currentForm joins it with the deck type from the inputs. Painted
 * widgets read the palette at each paint, while colours stored in tiles and in the progress bar's
 * style sheet are renewed on theme events.
 */
#include "screens/studio/studio_panel.h"

#include "screens/studio/studio_rules.h"
#include "services/open_ai_cost_estimator.h"
#include "theme/app_theme.h"
#include "uikit/floating_label.h"
#include "uikit/busy_spinner.h"
#include "uikit/card.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/toggle_switch.h"
#include "uikit/tone_label.h"
#include "widgets/logo_mark.h"
#include "widgets/section_card.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include <algorithm>

namespace {

// The filled button's label colour: white on the light theme's ink, ink on the dark theme's teal,
// and the theme's muted ink while the button is disabled.
QColor onFilled(const QWidget* widget) {
    const AppPalette pal = AppPaletteContext::palette(widget);
    // Tested before the theme, because the muted colour is the same rule in both. A child of the
    // button gets it too: disabling a widget disables its children.
    if (!widget->isEnabled()) return AppPalette::withOpacity(pal.ink, 0.45);
    // The dark theme is recognised by comparing the whole palette, so a palette that differs from
    // it in any colour counts as light here.
    return pal == AppPalette::dark() ? pal.ink : QColor(Qt::white);
}

QFont fontOf(const TextStyle& style) { return style.font(); }

// Straight-line blend of each channel, alpha included: t = 0 gives a, t = 1 gives b, and a channel
// going from 0.2 to 0.6 is 0.4 at t = 0.5. Keep t within 0 to 1, since fromRgbF takes channels in
// that range.
QColor mix(const QColor& a, const QColor& b, double t) {
    const auto channel = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(channel(a.redF(), b.redF())), float(channel(a.greenF(), b.greenF())),
                            float(channel(a.blueF(), b.blueF())), float(channel(a.alphaF(), b.alphaF())));
}

// The selected card's round teal badge with a check mark.
class CheckBadge final : public QWidget {
public:
    explicit CheckBadge(QWidget* parent) : QWidget(parent) {
        // Presses on the badge fall through to the card under it, so the whole card stays
        // clickable.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppPalette pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.teal);
        // The half-pixel inset keeps the smoothed edge of the circle inside the widget, where it
        // is not cut off.
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        // Five pixels off each side of the 26 px badge leave a 16 px check mark.
        Icons::paint(p, QRectF(rect()).adjusted(5, 5, -5, -5), QStringLiteral("check"), Qt::white);
    }
};

// The panel's full-width filled button; its label is a child that stacks below 280 px, so the
// button's height follows its label.
class GenerateButton final : public QPushButton {
public:
    explicit GenerateButton(QWidget* parent) : QPushButton(parent) {}
    // The height comes from the button's own layout, which leaves hidden widgets out, so it
    // follows whichever of the two labels is showing. Before a layout is set the content counts as
    // 24, giving 24 + 2 * 14 = 52.
    QSize sizeHint() const override {
        const int content = layout() ? layout()->sizeHint().height() : 24;
        return {GenerateDeckLabel::kRowFrom, content + 2 * 14};
    }
    // The width may shrink to 120, but the height may not go below the hint, or the stacked label
    // would be squeezed.
    QSize minimumSizeHint() const override { return {120, sizeHint().height()}; }
    // While a run is going the button takes no clicks but keeps its filled ground, so the white
    // "Generating" row on it stays readable (the disabled grey would swallow white).
    void setBusy(bool busy) {
        // This flag changes the painting alone. Presses are stopped by setEnabled(false), which
        // applyInputs calls along with this, so the two have to be kept in step.
        if (m_busy == busy) return;
        m_busy = busy;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!m_busy) {
            QPushButton::paintEvent(event);
            return;
        }
        const AppPalette pal = AppPaletteContext::palette(this);
        // Ground and corner radius come from the same filled-button style the theme defines, so
        // the hand-painted button matches the usual one.
        const auto style = AppTheme::build(pal, pal == AppPalette::dark()).filledButton();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(style.background);
        // No text is drawn here: the "Generating" row is a child widget and paints itself over
        // this ground.
        p.drawRoundedRect(QRectF(rect()), style.radius, style.radius);
    }

private:
    bool m_busy = false;
};

}  // namespace

// ---- header ------------------------------------------------------------------------------------------

StudioHeader::StudioHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.header"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* logo = new LogoMark(this);
    logo->setFixedSize(LogoMark::kSize, LogoMark::kSize);
    row->addWidget(logo, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(new ToneLabel(QStringLiteral("Tivorn"), AppTheme::type().titleLarge.withWeight(700), &AppPalette::ink, 1.0, this));
    names->addWidget(new ToneLabel(QStringLiteral("AI Deck Studio"), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this));
    row->addLayout(names);
    row->addStretch(1);

    // Kept in a local variable because it is shown at every width; the next two buttons are
    // members so that setCompact can hide them.
    auto* howTo = themedButton(QStringLiteral("How to use"), ButtonVariant::kText, QStringLiteral("studio.howToUse"), {}, this);
    m_examples = themedButton(QStringLiteral("Examples"), ButtonVariant::kText, QStringLiteral("studio.examples"), {}, this);
    m_importNotes = themedButton(QStringLiteral("Import notes"), ButtonVariant::kOutlined, QStringLiteral("studio.importNotes"), {}, this);
    row->addWidget(howTo, 0, Qt::AlignVCenter);
    row->addWidget(m_examples, 0, Qt::AlignVCenter);
    row->addWidget(m_importNotes, 0, Qt::AlignVCenter);
    connect(howTo, &QPushButton::clicked, this, &StudioHeader::howToUseRequested);
    connect(m_examples, &QPushButton::clicked, this, &StudioHeader::examplesRequested);
    // "Import notes" is shown and can be pressed, but importing is not offered yet.
}

// Hidden buttons give up their room in the row, which leaves a narrow header with the logo, the
// names and "How to use".
void StudioHeader::setCompact(bool compact) {
    m_examples->setVisible(!compact);
    m_importNotes->setVisible(!compact);
}

HeroSection::HeroSection(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.hero"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    // A copy, so changing the typeface and weight below leaves the theme's own headline style as
    // it was.
    TextStyle style = AppTheme::type().headlineMedium;
    style.typeface = Typeface::Fraunces;
    style.weight = 600;
    auto* text = new ToneLabel(kText, style, &AppPalette::ink, 1.0, this);
    text->setObjectName(QStringLiteral("studio.heroText"));
    text->setWordWrap(true);
    v->addWidget(text);
    // The stretch takes any spare height, which keeps the text at the top of the section.
    v->addStretch(1);
}

// ---- deck type gallery ---------------------------------------------------------------------------------

DeckTypeTag::DeckTypeTag(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // No layout manages the tag, so it has to size itself; DeckTypeCard::placeChildren sizes it
    // again before placing it.
    resize(sizeHint());
}

QSize DeckTypeTag::sizeHint() const {
    // Must be the same font paintEvent uses, or the text will not fit the pill. The padding is 10
    // px at each side and 4 px above and below: a text 40 wide and 14 high gives a tag of 60 by
    // 22.
    const QFontMetrics fm(fontOf(AppTheme::type().labelSmall.withWeight(700)));
    return {fm.horizontalAdvance(m_text) + 20, fm.height() + 8};
}

void DeckTypeTag::paintEvent(QPaintEvent*) {
    const AppPalette pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // With a 1 px pen, the half-pixel inset puts the outline on whole pixels and inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(AppPalette::withOpacity(pal.line, 0.8), 1));
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.85));
    // A corner radius of half the height turns the rectangle into a pill at any size.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setFont(fontOf(AppTheme::type().labelSmall.withWeight(700)));
    p.setPen(pal.ink);
    p.drawText(rect(), Qt::AlignCenter, m_text);
}

DeckTypePreviewTile::DeckTypePreviewTile(QColor fill, QWidget* parent) : QWidget(parent), m_fill(std::move(fill)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kWidth, kHeight);
}

// The tile stores a finished colour and knows nothing of the theme, so the owning card has to call
// this again whenever the palette changes.
void DeckTypePreviewTile::setFill(QColor fill) {
    m_fill = std::move(fill);
    update();
}

void DeckTypePreviewTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(255, 255, 255, 150), 1));
    p.setBrush(m_fill);
    p.drawRoundedRect(r, 12, 12);
}

DeckTypeCard::DeckTypeCard(const StudioDeckTypeSpec& spec, QWidget* parent) : QAbstractButton(parent), m_spec(spec) {
    // Only the part after the first dot goes into the name: "Kind.words" would give
    // "studio.deckType.words".
    setObjectName(QStringLiteral("studio.deckType.") + toString(spec.type).section(QLatin1Char('.'), 1));
    Icons::setName(this, spec.icon);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(spec.label);
    m_border = new QVariantAnimation(this);
    m_border->setDuration(kBorderMs);
    // m_selection runs from 0 (plain) to 1 (chosen), and paintEvent derives both the width and the
    // colour of the border from it, so each step of the animation needs only a repaint.
    connect(m_border, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_selection = v.toDouble();
        update();
    });

    // The tiles start without a colour; applyPalette at the end of the constructor gives them one.
    // The near tile is created second and so lies above the far one.
    m_farTile = new DeckTypePreviewTile(QColor(), this);
    m_nearTile = new DeckTypePreviewTile(QColor(), this);
    m_tag = new DeckTypeTag(spec.tag, this);
    m_badge = new CheckBadge(this);
    m_badge->setObjectName(QStringLiteral("studio.deckTypeCheck"));
    m_badge->hide();

    m_caption = new QWidget(this);
    // The caption covers the lower part of the card, so it must let presses through for them to
    // reach the button.
    m_caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* v = new QVBoxLayout(m_caption);
    // These margins and the spacing of 2 are repeated as numbers in captionHeight. Change them in
    // both places, or the caption's text will no longer fit the height set aside for it.
    v->setContentsMargins(14, 8, 14, 12);
    v->setSpacing(2);
    m_label = new ToneLabel(spec.label, AppTheme::type().titleSmall.withWeight(700), &AppPalette::ink, 1.0, m_caption);
    m_label->setElided(true);
    // Left empty here because the text depends on the card's width: placeChildren breaks and
    // shortens it.
    m_description = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.65, m_caption);
    m_description->setObjectName(QStringLiteral("studio.deckTypeDescription"));
    m_description->setWordWrap(true);
    v->addWidget(m_label);
    v->addWidget(m_description);
    // Has to come after both tiles exist, as it fills them without checking for null.
    applyPalette();
}

void DeckTypeCard::setSelected(bool selected) {
    // A repeated call with the border at rest only brings the badge in line. While the border is
    // still moving the call goes on below, so a card hidden in the meantime is taken straight to
    // its end state.
    if (selected == m_selected && m_border->state() != QAbstractAnimation::Running) {
        m_badge->setVisible(selected);
        return;
    }
    m_selected = selected;
    m_badge->setVisible(selected);
    m_border->stop();
    // Starting from the current value avoids a jump when the choice changes halfway: a card
    // deselected at 0.4 fades from 0.4 to 0, not from 1.
    m_border->setStartValue(m_selection);
    m_border->setEndValue(selected ? 1.0 : 0.0);
    if (isVisible() && !Motion::reduced()) {
        m_border->start();
    } else {
        // A hidden card, or one shown with reduced motion, takes the final look at once.
        m_selection = selected ? 1.0 : 0.0;
        update();
    }
}

// The label's line over the description's lines, with the caption's margins.
int DeckTypeCard::captionHeight(int descriptionLines) {
    // The fonts must be those of the two labels made in the constructor. With a label 18 px high
    // and two description lines of 16 px each, the result is 8 + 18 + 2 + 32 + 12 = 72.
    const QFontMetrics label(fontOf(AppTheme::type().titleSmall.withWeight(700)));
    const QFontMetrics description(fontOf(AppTheme::type().bodySmall));
    return 8 + label.height() + 2 + descriptionLines * description.lineSpacing() + 12;
}

QRectF DeckTypeCard::pictureRect() const {
    // The picture is inset 8 px at the left, top and right and ends where the caption begins: a
    // card 200 px high with a 72 px caption has a picture from 8 to 128. The floor of 40 keeps a
    // usable rectangle in a very short card, where the picture then reaches under the caption.
    return QRectF(8, 8, width() - 16, std::max(40, height() - captionHeight(kDescriptionLines) - 8));
}

int DeckTypeCard::pictureMargin() const { return pictureRect().height() < 100 ? 8 : 12; }

// The type's icon in a small box at the bottom left of the picture.
QRectF DeckTypeCard::iconBox() const {
    const QRectF pic = pictureRect();
    const int margin = pictureMargin();
    // The icon gets the height left by the tag and three margins (above the tag, between the two,
    // below the icon), held between 22 and 34. With a tag of 22, a 120 px picture leaves 120 - 22
    // - 36 = 62, so 34; a 70 px picture uses margins of 8 and leaves 24.
    const double side = std::clamp(pic.height() - m_tag->height() - 3.0 * margin, 22.0, 34.0);
    return QRectF(pic.left() + margin, pic.bottom() - margin - side, side, side);
}

void DeckTypeCard::placeChildren() {
    const int captionHeight = DeckTypeCard::captionHeight(kDescriptionLines);
    m_caption->setGeometry(0, height() - captionHeight, width(), captionHeight);
    const QRectF pic = pictureRect();
    const int margin = pictureMargin();
    // Sized before iconBox is called, because the icon's side depends on the tag's height.
    m_tag->resize(m_tag->sizeHint());
    // A picture too short to hold the tag above the icon (a short card) puts the tag beside it.
    const QRectF icon = iconBox();
    // Stacking needs a 4 px gap between tag and icon. With a 22 px tag in a 70 px picture the tag
    // ends at 38, and 42 is still above the icon's top at 46, so they stack; in a 60 px picture
    // the icon starts at 38 and the tag moves to its right.
    const bool stacked = pic.top() + margin + m_tag->height() + 4 <= icon.top();
    m_tag->move(stacked ? int(pic.left()) + margin : int(icon.right()) + 6, int(pic.top()) + margin);
    const int right = int(pic.right());
    // Both tiles are measured from the picture's right edge; the near one lies 22 px further left
    // and 16 px lower, so the pair overlaps like a small pile.
    m_farTile->move(right - DeckTypePreviewTile::kWidth - 12, int(pic.top()) + 12);
    m_nearTile->move(right - DeckTypePreviewTile::kWidth - 34, int(pic.top()) + 28);
    // Tiles that would hang out of a short picture are left out rather than drawn over the caption.
    const bool tilesFit = pic.top() + 28 + DeckTypePreviewTile::kHeight <= pic.bottom() - 4 &&
                          pic.width() >= DeckTypePreviewTile::kWidth + 34 + m_tag->width() + 2 * margin;
    // One test decides for both: it measures the near tile, which hangs lower and reaches further
    // left, so the far tile fits whenever that one does.
    m_farTile->setVisible(tilesFit);
    m_nearTile->setVisible(tilesFit);
    m_badge->move(right - m_badge->width() - 8, int(pic.top()) + 8);
    // The badge shares its corner with the far tile and must stay on top of it.
    m_badge->raise();
    // The description takes at most two lines, cut with an ellipsis.
    const QFontMetrics fm(fontOf(AppTheme::type().bodySmall));
    // The 28 px are the caption's left and right margins of 14 each; the floor keeps the width
    // positive on a very narrow card.
    const int textWidth = std::max(20, width() - 28);
    // The line break is chosen below, so the label must not add breaks of its own and grow past
    // the two lines captionHeight allows.
    m_description->setWordWrap(false);
    const QStringList words = m_spec.description.split(QLatin1Char(' '));
    QString first;
    int i = 0;
    // Fills the first line word by word and stops at the first word that no longer fits. If "Learn
    // new" fits and "Learn new words" does not, first holds "Learn new", i is 2 and "words" goes
    // to the second line.
    for (; i < words.size(); ++i) {
        const QString next = first.isEmpty() ? words[i] : first + QLatin1Char(' ') + words[i];
        if (fm.horizontalAdvance(next) > textWidth) break;
        first = next;
    }
    const QString rest = words.mid(i).join(QLatin1Char(' '));
    // Only the second line can be cut. When every word fitted on the first, no line feed is added
    // and the label stays a single line.
    m_description->setFullText(rest.isEmpty() ? first : first + QLatin1Char('\n') + fm.elidedText(rest, Qt::ElideRight, textWidth));
}

void DeckTypeCard::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The children are placed by hand, not by a layout, so each change of size has to run this,
    // also to break the description anew for the new width.
    placeChildren();
}

// The card itself reads the palette at each paint, but the tiles hold fixed colours, so these have
// to be worked out again after a theme change.
void DeckTypeCard::applyPalette() {
    const AppPalette pal = AppPaletteContext::palette(this);
    m_farTile->setFill(AppPalette::withOpacity(pal.surface, 0.45));
    m_nearTile->setFill(AppPalette::withOpacity(pal.surface, 0.85));
}

bool DeckTypeCard::event(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyPalette();
    return QAbstractButton::event(event);
}

void DeckTypeCard::paintEvent(QPaintEvent*) {
    const AppPalette pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The border grows from 1 to 2 px with the selection. Insetting by half its width keeps the
    // stroke within the card: at 0.5 it is 1.5 px wide and inset by 0.75.
    const double borderWidth = 1.0 + m_selection;
    const QColor borderColor = mix(pal.line, pal.teal, m_selection);
    const QRectF outer = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
    p.setPen(QPen(borderColor, borderWidth));
    p.setBrush(pal.surface);
    p.drawRoundedRect(outer, 20, 20);

    const QRectF pic = pictureRect();
    // Despite its name the path is not set as a clip: it is the rounded shape that the gradient
    // fills.
    QPainterPath clip;
    clip.addRoundedRect(pic, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(studioDeckTypeGradient(pal, m_spec.type));
    p.drawPath(clip);

    // Taken from the same function as in placeChildren, so the painted box and the tag widget
    // placed around it agree.
    const QRectF box = iconBox();
    const double side = box.width();
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.9));
    p.drawRoundedRect(box, 10, 10);
    // A fifth of the side is kept free all round: a 34 px box gets an inset of 6.8 and an icon of
    // 20.4 px.
    const double inset = side * 0.2;
    Icons::paint(p, box.adjusted(inset, inset, -inset, -inset), m_spec.icon, pal.ink);
}

DeckTypeGallery::DeckTypeGallery(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.gallery"));
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("studio.galleryScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The strip keeps the size arrange gives it, so in compact mode it can be wider than the
    // viewport and scroll sideways.
    m_scroll->setWidgetResizable(false);
    m_strip = new QWidget;
    m_strip->setObjectName(QStringLiteral("studio.galleryStrip"));
    m_strip->setAutoFillBackground(false);
    m_strip->setAttribute(Qt::WA_NoSystemBackground);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; } "
                                           "QWidget#qt_scrollarea_viewport, QWidget#studio\\.galleryStrip { background: transparent; }"));
    m_scroll->setWidget(m_strip);
    m_scroll->viewport()->setAutoFillBackground(false);
    for (const StudioDeckTypeSpec& spec : studioDeckTypeSpecs()) {
        auto* card = new DeckTypeCard(spec, m_strip);
        // The type is captured by value, so the handler does not depend on the loop's reference.
        // The card does not mark itself as chosen; that comes back through setSelected.
        connect(card, &QAbstractButton::clicked, this, [this, type = spec.type] { emit deckTypeChosen(type); });
        m_cards << card;
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// A card takes 78 % of the strip within 200 to 260: 300 px gives 234, 360 px would give 280 and is
// held at 260, and 240 px would give 187 and is raised to 200.
int DeckTypeGallery::compactCardWidth(int availableWidth) { return std::clamp(int(availableWidth * 0.78), 200, 260); }

int DeckTypeGallery::heightForWidth(int width) const {
    // The scroll bar's height is counted whether or not the bar shows, so it never covers the
    // lower edge of the cards and the gallery does not change height when it appears.
    if (m_compact) return kCompactHeight + m_scroll->horizontalScrollBar()->sizeHint().height();
    // Half the width after one gap. The floor of 1 keeps a width smaller than the gap from giving
    // a zero or negative cell.
    const int cell = std::max(1, (width - kSpacing) / 2);
    return int(std::lround(cell / kCellAspect));
}

QSize DeckTypeGallery::sizeHint() const { return {520, heightForWidth(520)}; }
QSize DeckTypeGallery::minimumSizeHint() const { return {200, m_compact ? heightForWidth(200) : 100}; }

void DeckTypeGallery::setCompact(bool compact) {
    if (compact == m_compact) return;
    m_compact = compact;
    // The size hint depends on the mode, so the parent layout is told; arrange then places the
    // cards at once, without waiting for a resize that might not come.
    updateGeometry();
    arrange();
}

void DeckTypeGallery::setSelected(StudioDeckType type) {
    for (DeckTypeCard* card : std::as_const(m_cards)) {
        // Each card is told whether it is the chosen one, so the earlier choice is cleared in the
        // same pass.
        card->setSelected(card->spec().type == type);
        // The strip scrolls the chosen card into view.
        if (m_compact && card->isSelected()) m_scroll->ensureWidgetVisible(card, 0, 0);
    }
}

void DeckTypeGallery::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void DeckTypeGallery::arrange() {
    m_scroll->setGeometry(rect());
    const int w = width();
    if (m_compact) {
        const int cardWidth = compactCardWidth(w);
        int x = 0;
        for (DeckTypeCard* card : std::as_const(m_cards)) {
            card->setGeometry(x, 0, cardWidth, kCompactHeight);
            x += cardWidth + kSpacing;
        }
        // x has moved one gap past the last card, and taking it off lets the strip end exactly at
        // that card's edge.
        m_strip->resize(x - kSpacing, kCompactHeight);
    } else {
        const int cell = std::max(1, (w - kSpacing) / 2);
        const int h = heightForWidth(w);
        // Cards stand side by side in one row with the strip as wide as the gallery, so two cells
        // and one gap fill it and nothing scrolls sideways.
        for (int i = 0; i < m_cards.size(); ++i) m_cards[i]->setGeometry(i * (cell + kSpacing), 0, cell, h);
        m_strip->resize(w, h);
    }
    // The window's height follows the mode.
    const int wanted = heightForWidth(w);
    // A new fixed height can cause another resize, which runs arrange again. The wanted height
    // depends only on the width and the mode, so that second pass finds it already set and stops.
    if (height() != wanted) setFixedHeight(wanted);
}

// ---- generator switches ----------------------------------------------------------------------------------

GeneratorToggle::GeneratorToggle(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), m_icon(icon) {
    Icons::setName(this, icon);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    // An empty widget that only reserves a place in the row: paintEvent draws the tinted box and
    // the icon at its geometry.
    m_iconBox = new QWidget(this);
    m_iconBox->setFixedSize(36, 36);
    m_iconBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_iconBox, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new ToneLabel(title, AppTheme::type().titleSmall.withWeight(600), &AppPalette::ink, 1.0, this);
    m_subtitle = new ToneLabel(subtitle, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_switch = new ToggleSwitch(this);
    m_switch->setCheckable(true);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // Listens to clicked and not toggled: setChecked does not emit clicked, so a value set through
    // setValue is not reported back as if the user had changed it.
    connect(m_switch, &QAbstractButton::clicked, this, [this](bool checked) { emit valueChanged(checked); });
}

QString GeneratorToggle::title() const { return m_title->fullText(); }

void GeneratorToggle::setValue(bool value) {
    if (m_switch->isChecked() != value) m_switch->setChecked(value);
}

void GeneratorToggle::setHandlerPresent(bool present) {
    if (present == m_handler) return;
    m_handler = present;
    // Without a handler the switch takes no presses, while its checked state stays as it was.
    m_switch->setEnabled(present);
    applyTone();
}

void GeneratorToggle::applyTone() {
    // The strengths used with a handler, 1.0 and 0.6, repeat those given in the constructor, so a
    // toggle looks the same after being turned off and on again.
    m_title->setTone(&AppPalette::ink, m_handler ? 1.0 : 0.4);
    m_subtitle->setTone(&AppPalette::ink, m_handler ? 0.6 : 0.3);
    update();
}

void GeneratorToggle::paintEvent(QPaintEvent*) {
    const AppPalette pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(pal.line, 1));
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.6));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    // Read at each paint, so the drawn box follows the place the row layout gives the empty
    // widget.
    const QRectF box = QRectF(m_iconBox->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(AppPalette::withOpacity(pal.teal, m_handler ? 0.14 : 0.06));
    p.drawRoundedRect(box, 10, 10);
    // Eight pixels off each side of the 36 px box leave a 20 px icon.
    Icons::paint(p, box.adjusted(8, 8, -8, -8), m_icon, AppPalette::withOpacity(pal.ink, m_handler ? 1.0 : 0.4));
}

// ---- generate button labels ------------------------------------------------------------------------------

TokenInlineChip::TokenInlineChip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.tokenChip"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TokenInlineChip::setTexts(const QString& estimate, const QString& available) {
    const QString text = studio::tokenChipText(estimate, available);
    // applyInputs sends the texts on each refresh, so an unchanged text is dropped here before it
    // costs a new layout and a repaint.
    if (text == m_text) return;
    m_text = text;
    // The chip has a fixed size policy and its width follows the text, so the layout must ask for
    // the hint again; without this a longer text would be drawn into the old width.
    updateGeometry();
    update();
}

QSize TokenInlineChip::sizeHint() const {
    // The same font as in paintEvent, with 12 px of padding at each side and 5 px above and below.
    const QFontMetrics fm(fontOf(AppTheme::type().labelMedium.withWeight(600)));
    return {fm.horizontalAdvance(m_text) + 24, fm.height() + 10};
}

void TokenInlineChip::paintEvent(QPaintEvent*) {
    // Border, ground and text all derive from this one colour, so the whole chip fades together
    // when the button is disabled.
    const QColor fg = onFilled(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(AppPalette::withOpacity(fg, 0.35), 1));
    p.setBrush(AppPalette::withOpacity(fg, 0.14));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setFont(fontOf(AppTheme::type().labelMedium.withWeight(600)));
    p.setPen(fg);
    p.drawText(rect(), Qt::AlignCenter, m_text);
}

namespace {

// A label in the filled button's foreground colour.
class OnFilledLabel final : public QWidget {
public:
    OnFilledLabel(const QString& text, QWidget* parent, std::optional<QColor> fixed = std::nullopt)
        : QWidget(parent), m_text(text), m_fixed(fixed) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A fixed colour wins over both the theme and the disabled state; without one the label
    // follows the button.
    QColor color() const { return m_fixed.value_or(onFilled(this)); }
    QString text() const { return m_text; }
    QSize sizeHint() const override {
        const QFontMetrics fm(fontOf(AppTheme::type().titleMedium.withWeight(600)));
        return {fm.horizontalAdvance(m_text) + 2, fm.height()};
    }
    // Equal to the hint, so a layout cannot make the label narrower than its text, which is drawn
    // without an ellipsis.
    QSize minimumSizeHint() const override { return sizeHint(); }
    void setAlignment(Qt::Alignment alignment) {
        m_alignment = alignment;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(fontOf(AppTheme::type().titleMedium.withWeight(600)));
        p.setPen(color());
        p.drawText(rect(), int(m_alignment), m_text);
    }

private:
    QString m_text;
    std::optional<QColor> m_fixed;
    Qt::Alignment m_alignment = Qt::AlignVCenter | Qt::AlignLeft;
};

}  // namespace

GenerateDeckLabel::GenerateDeckLabel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.generateLabel"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A plain QBoxLayout, because its direction can be switched in place when the label changes
    // between row and column.
    m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    auto* title = new OnFilledLabel(QStringLiteral("Generate deck"), this);
    title->setObjectName(QStringLiteral("studio.generateText"));
    m_chip = new TokenInlineChip(this);
    // The title has to stay the first item: arrange fetches it by index 0 and casts it without a
    // check.
    m_layout->addWidget(title, 1);
    m_layout->addWidget(m_chip, 0, Qt::AlignVCenter);
}

void GenerateDeckLabel::setTexts(const QString& estimate, const QString& available) { m_chip->setTexts(estimate, available); }

void GenerateDeckLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width());
}

void GenerateDeckLabel::arrange(int width) {
    const bool stacked = width < kRowFrom;
    // Leaves at once unless the width has crossed the limit. This also ends the cycle in which a
    // new arrangement changes the button's height and so resizes this label again.
    if (stacked == m_stacked) return;
    m_stacked = stacked;
    m_layout->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_layout->setSpacing(stacked ? 6 : 10);
    if (auto* title = static_cast<OnFilledLabel*>(m_layout->itemAt(0)->widget())) {
        title->setAlignment(stacked ? Qt::AlignCenter : (Qt::AlignVCenter | Qt::AlignLeft));
        // An empty alignment lets the title fill its cell in the row, pushing the chip to the
        // right edge; in the column it keeps its own width and is centred.
        m_layout->setAlignment(title, stacked ? Qt::AlignHCenter : Qt::Alignment());
    }
    m_layout->setAlignment(m_chip, stacked ? Qt::AlignHCenter : Qt::AlignVCenter);
    // The button's height follows the new arrangement.
    if (parentWidget()) parentWidget()->updateGeometry();
}

LoadingLabel::LoadingLabel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.loadingLabel"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Equal stretches at both ends keep the spinner and its text centred together in the button.
    row->addStretch(1);
    // A small white spinner and "Generating" in white, in either theme.
    m_spinner = new BusySpinner(18, 2.2, this);
    m_spinner->setColor(Qt::white);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    // The white has to be passed in: the button is disabled while this row shows, and the label
    // would otherwise take the muted disabled colour.
    auto* text = new OnFilledLabel(QStringLiteral("Generating"), this, QColor(Qt::white));
    text->setObjectName(QStringLiteral("studio.loadingText"));
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addStretch(1);
}

QColor LoadingLabel::spinnerColor() const { return m_spinner->color(); }

// ---- creation panel --------------------------------------------------------------------------------------

BuildDeckPanel::BuildDeckPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("studio.panel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_card = new Card(this);
    m_card->setRadius(28);
    m_card->setBorder(true);
    outer->addWidget(m_card);
    auto* v = new QVBoxLayout(m_card);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(0);

    const auto heading = [this](const QString& text) {
        return new ToneLabel(text, AppTheme::type().labelLarge.withWeight(700), &AppPalette::ink, 0.75, m_card);
    };

    v->addWidget(new ToneLabel(QStringLiteral("Create a deck"), AppTheme::type().titleLarge.withWeight(700), &AppPalette::ink, 1.0, m_card));
    v->addSpacing(18);
    v->addWidget(heading(QStringLiteral("Deck type")));
    v->addSpacing(10);
    m_gallery = new DeckTypeGallery(m_card);
    // The panel passes the choice on without changing m_inputs, so the gallery shows it only when
    // the owner sends it back through setInputs.
    connect(m_gallery, &DeckTypeGallery::deckTypeChosen, this, &BuildDeckPanel::deckTypeChosen);
    v->addWidget(m_gallery);
    v->addSpacing(20);

    m_learning = new QLineEdit(m_card);
    m_learning->setObjectName(QStringLiteral("studio.learningLanguage"));
    m_native = new QLineEdit(m_card);
    m_native->setObjectName(QStringLiteral("studio.nativeLanguage"));
    m_native->setPlaceholderText(QStringLiteral("e.g., English"));
    m_topic = new QLineEdit(m_card);
    m_topic->setObjectName(QStringLiteral("studio.topic"));
    // textEdited fires for the user's typing but not for setText, so filling a field from code
    // does not come back as an edit.
    connect(m_learning, &QLineEdit::textEdited, this, &BuildDeckPanel::learningLanguageEdited);
    connect(m_native, &QLineEdit::textEdited, this, &BuildDeckPanel::nativeLanguageEdited);
    // The category line names the category the deck will get, so it follows the topic as it is
    // typed (the rest of the panel waits for the studio's next refresh).
    connect(m_topic, &QLineEdit::textChanged, this, &BuildDeckPanel::applyCategoryLine);

    auto* languages = new QHBoxLayout;
    languages->setSpacing(14);
    languages->addWidget(labelledField(QStringLiteral("Learning language"), m_learning), 1);
    // Kept as a member so that the field and its label can be hidden together for decks that are
    // not about a language.
    m_nativeBox = labelledField(QStringLiteral("Native language"), m_native);
    languages->addWidget(m_nativeBox, 1);
    v->addLayout(languages);
    v->addSpacing(14);
    v->addWidget(labelledField(QStringLiteral("Topic"), m_topic));
    v->addSpacing(6);
    m_category = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_card);
    m_category->setObjectName(QStringLiteral("studio.category"));
    // One line cut with an ellipsis: a long topic must not widen the form past the page.
    m_category->setElided(true);
    m_category->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    v->addWidget(m_category);
    v->addSpacing(14);
    auto* cards = new ToneLabel(QStringLiteral("Cards per deck: %1").arg(studio::kCardCount), AppTheme::type().bodyMedium.withWeight(600),
                                &AppPalette::ink, 0.8, m_card);
    cards->setObjectName(QStringLiteral("studio.cardCount"));
    v->addWidget(cards);
    v->addSpacing(18);

    m_generators = new QWidget(m_card);
    m_generators->setObjectName(QStringLiteral("studio.generators"));
    auto* g = new QVBoxLayout(m_generators);
    // The gap of 18 under the switches belongs to this box and not to the outer layout, so it
    // disappears with the box when the switches are hidden.
    g->setContentsMargins(0, 0, 0, 18);
    g->setSpacing(10);
    // The heading is created as a child of the card, but adding it to this layout makes it a child
    // of the generators box, so it is hidden with the switches.
    g->addWidget(heading(QStringLiteral("Generators")));
    m_textToggle = new GeneratorToggle(QStringLiteral("auto_awesome"), QStringLiteral("ChatGPT text"),
                                       QStringLiteral("Question, answer, and memory hooks"), m_generators);
    m_textToggle->setObjectName(QStringLiteral("studio.textSwitch"));
    m_imageToggle = new GeneratorToggle(QStringLiteral("image"), QStringLiteral("Image generation"),
                                        QStringLiteral("Visuals to anchor each card"), m_generators);
    m_imageToggle->setObjectName(QStringLiteral("studio.imageSwitch"));
    m_voiceToggle = new GeneratorToggle(QStringLiteral("graphic_eq"), QStringLiteral("ElevenLabs voice"),
                                        QStringLiteral("Natural audio for every answer"), m_generators);
    m_voiceToggle->setObjectName(QStringLiteral("studio.voiceSwitch"));
    for (GeneratorToggle* t : {m_textToggle, m_imageToggle, m_voiceToggle}) g->addWidget(t);
    connect(m_textToggle, &GeneratorToggle::valueChanged, this, &BuildDeckPanel::textToggled);
    connect(m_imageToggle, &GeneratorToggle::valueChanged, this, &BuildDeckPanel::imagesToggled);
    connect(m_voiceToggle, &GeneratorToggle::valueChanged, this, &BuildDeckPanel::voiceToggled);
    v->addWidget(m_generators);

    m_generate = new GenerateButton(m_card);
    m_generate->setObjectName(QStringLiteral("studio.generate"));
    m_generate->setProperty(ButtonVariant::kProperty, ButtonVariant::kFilled);
    m_generate->setCursor(Qt::PointingHandCursor);
    m_generate->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The button has no text of its own, as its labels are painted by child widgets, so assistive
    // tools need the name set here.
    m_generate->setAccessibleName(QStringLiteral("Generate deck"));
    auto* labels = new QVBoxLayout(m_generate);
    labels->setContentsMargins(20, 14, 20, 14);
    m_generateLabel = new GenerateDeckLabel(m_generate);
    m_loadingLabel = new LoadingLabel(m_generate);
    m_loadingLabel->hide();
    // Both labels share this layout and applyInputs shows exactly one of them, so the visible one
    // gets the whole button.
    labels->addWidget(m_generateLabel);
    labels->addWidget(m_loadingLabel);
    connect(m_generate, &QPushButton::clicked, this, &BuildDeckPanel::generateRequested);
    v->addWidget(m_generate);

    m_progressBox = new QWidget(m_card);
    m_progressBox->setObjectName(QStringLiteral("studio.progress"));
    auto* pv = new QVBoxLayout(m_progressBox);
    // The space above the bar is part of the box, so none is left behind when there is no progress
    // to show.
    pv->setContentsMargins(0, 16, 0, 0);
    pv->setSpacing(6);
    m_progressBar = new QProgressBar(m_progressBox);
    m_progressBar->setObjectName(QStringLiteral("studio.progressBar"));
    // The bar counts in thousandths, finer steps than whole percents; applyInputs scales the
    // fraction to match.
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    m_progressLine = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.75, m_progressBox);
    m_progressLine->setObjectName(QStringLiteral("studio.progressLine"));
    m_cardLine = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, m_progressBox);
    m_cardLine->setObjectName(QStringLiteral("studio.cardLine"));
    pv->addWidget(m_progressBar);
    pv->addWidget(m_progressLine);
    pv->addWidget(m_cardLine);
    v->addWidget(m_progressBox);

    m_error = new ToneLabel(QString(), AppTheme::type().bodySmall.withWeight(700), &AppPalette::coral, 1.0, m_card);
    m_error->setObjectName(QStringLiteral("studio.error"));
    m_error->setWordWrap(true);
    // The gap above the message is the label's own margin and goes away when the label is hidden.
    m_error->setContentsMargins(0, 14, 0, 0);
    v->addWidget(m_error);

    // These two come last because they reach into nearly all the widgets made above; applyInputs
    // shows the default inputs until the first setInputs.
    applyBarColours();
    applyInputs();
}

QWidget* BuildDeckPanel::labelledField(const QString& label, QLineEdit* field) {
    return FloatingLabel::labelledBox(label, field, m_card);
}

void BuildDeckPanel::setInputs(const BuildDeckPanelInputs& inputs) {
    // The inputs are replaced as a whole and kept, because currentForm needs the deck type later,
    // while the user types.
    m_inputs = inputs;
    applyInputs();
}

// isHidden reports only an explicit hide, so the text can be read even while the panel or its
// window is not on screen; isVisible would be false then.
QString BuildDeckPanel::categoryLine() const { return m_category->isHidden() ? QString() : m_category->fullText(); }
QString BuildDeckPanel::errorText() const { return m_error->isHidden() ? QString() : m_error->fullText(); }

bool BuildDeckPanel::event(QEvent* event) {
    // The progress bar's colours come from the palette, which a theme change replaces.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) applyBarColours();
    return QWidget::event(event);
}

void BuildDeckPanel::applyBarColours() {
    const AppPalette pal = AppPaletteContext::palette(this);
    // HexArgb writes the colour with its alpha, so a half-transparent line colour stays so in the
    // style sheet.
    m_progressBar->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: %1; } "
                                                "QProgressBar::chunk { border-radius: 3px; background: %2; }")
                                     .arg(pal.line.name(QColor::HexArgb), pal.teal.name(QColor::HexArgb)));
}

studio::Form BuildDeckPanel::currentForm() const {
    // The deck type comes from the last inputs and the texts straight from the fields, so the form
    // holds what is typed now, trimmed of outer spaces.
    return studio::Form{m_inputs.deckType, m_topic->text(), m_learning->text(), m_native->text()}.trimmed();
}

void BuildDeckPanel::applyCategoryLine() {
    const studio::Form form = currentForm();
    const QString path = studioResolveCategoryPath(form.deckType, form.learningLanguage, form.topic, QString());
    // With no path to show the line is hidden, and categoryLine then returns an empty string,
    // although the label still holds its prefix.
    m_category->setVisible(!path.isEmpty());
    m_category->setFullText(QStringLiteral("Auto-category: ") + path);
}

void BuildDeckPanel::applyInputs() {
    const BuildDeckPanelInputs& in = m_inputs;
    const StudioDeckTypeSpec& spec = studioDeckTypeSpec(in.deckType);
    const bool languageDeck = spec.isLanguageDeck;

    // Set before the selection: scrolling to the chosen card happens only in compact mode and
    // needs the cards already in their places.
    m_gallery->setCompact(in.compact);
    m_gallery->setSelected(in.deckType);

    FloatingLabel::of(m_learning)->setText(languageDeck ? QStringLiteral("Learning language") : QStringLiteral("Language"));
    m_learning->setPlaceholderText(languageDeck ? QStringLiteral("e.g., French") : QStringLiteral("e.g., English"));
    // Hiding the box does not clear the field: text typed earlier stays in the form and is there
    // again when a language deck is chosen.
    m_nativeBox->setVisible(languageDeck);
    m_topic->setPlaceholderText(languageDeck ? QStringLiteral("e.g., Birds") : QStringLiteral("e.g., Cell membranes"));

    const studio::Form form = currentForm();
    applyCategoryLine();

    // The values below are set even while the box is hidden, so the switches are right whenever it
    // is shown.
    m_generators->setVisible(in.ownerView);
    m_textToggle->setValue(in.text);
    m_imageToggle->setValue(in.images);
    m_voiceToggle->setValue(in.audio);
    m_voiceToggle->setHandlerPresent(in.voiceHandler);

    // Built only to price the run for the button's chip; pressing the button emits
    // generateRequested without this request.
    const DeckRequest request = studio::buildRequest(form, studio::switchesFor(in.text, in.images, in.audio), false);
    const OpenAiCostEstimate estimate = OpenAiCostEstimator().estimateDeck(request);
    m_generateLabel->setTexts(QString::number(estimate.tokenBatches), studio::availableText(in.unlimitedTokens, in.tokenBalance));
    // Four calls make up the busy state: the button is disabled, the labels change places and
    // setBusy keeps the filled ground. Leaving one out would show a grey button or the wrong
    // label.
    m_generate->setEnabled(!in.generating);
    m_generateLabel->setVisible(!in.generating);
    m_loadingLabel->setVisible(in.generating);
    // The cast holds because the constructor puts a GenerateButton, and nothing else, into
    // m_generate.
    static_cast<GenerateButton*>(m_generate)->setBusy(in.generating);
    // The two labels can differ in height, above all when the first is stacked, so the layout has
    // to ask for the button's size again.
    m_generate->updateGeometry();

    // Without progress only the box is hidden; the bar and lines keep their old values until the
    // next progress overwrites them.
    m_progressBox->setVisible(in.progress.has_value());
    if (in.progress) {
        const GenerationProgress& p = *in.progress;
        // A total of 0 counts as no progress, which avoids dividing by zero, and the clamp holds a
        // count beyond the total at a full bar. Three of eight gives 0.375, so the bar is set to
        // 375.
        const double fraction = p.total == 0 ? 0.0 : std::clamp(double(p.completed) / double(p.total), 0.0, 1.0);
        m_progressBar->setValue(int(std::lround(fraction * 1000)));
        m_progressLine->setFullText(p.message + QStringLiteral(" \u2022 ") + p.stepLabel());
        const std::optional<QString> cardLabel = p.cardLabel();
        // Not every step has a card label, and hiding the line then avoids an empty row in the
        // box.
        m_cardLine->setVisible(cardLabel.has_value());
        m_cardLine->setFullText(cardLabel.value_or(QString()));
    }

    m_error->setVisible(in.error.has_value());
    m_error->setFullText(in.error.value_or(QString()));
}
