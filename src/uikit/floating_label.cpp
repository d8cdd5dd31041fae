/*
 * Draws a label that rests where a field's text would start and moves up onto its top border once
 * the field has focus or text. The label is a sibling of the field, covering it and a strip above.
 * The field's events and text signals lead to follow(), which picks the state and drives
 * m_progress from 0 (resting) to 1 (floated). The label's place, font size and gap in the border
 * are blended by that number, and applyHint() keeps the field's placeholder transparent until the
 * label is up.
 */
#include "uikit/floating_label.h"

#include "theme/app_theme.h"
#include "uikit/motion.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace {

constexpr const char* kLabelProperty = "tivorn.floatingLabel";
constexpr int kLabelMotionMs = 150;
// The floated label's text starts here from the field's left edge, past the rounded corner, with
// this much of the border cleared on each side of it.
constexpr double kFloatedTextX = 16.0;
constexpr double kLabelNotchPad = 4.0;

double labelLerp(double a, double b, double t) { return a + (b - a) * t; }

QFont labelFont(QFont font, double pixelSize) {
    // QFont takes whole pixel sizes above zero, so 13.6 becomes 14 and nothing goes below 1.
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    return font;
}

}  // namespace

FloatingLabel* FloatingLabel::attach(QWidget* field, const QString& text) {
    // A field that already has a label keeps it and gets the new text, so a second label and event
    // filter are not stacked on it.
    if (FloatingLabel* existing = of(field)) {
        existing->setText(text);
        return existing;
    }
    return new FloatingLabel(field, text);
}

QWidget* FloatingLabel::labelledBox(const QString& text, QWidget* field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    // The strip above the field belongs to the box, since a child is clipped to its parent:
    // without this margin the upper half of the floated label would be cut off.
    v->setContentsMargins(0, kRoomAbove, 0, 0);
    v->setSpacing(0);
    field->setParent(box);
    v->addWidget(field);
    // Attached last, because the label takes the field's parent as its own, and by now that is the
    // box.
    attach(field, text);
    return box;
}

FloatingLabel* FloatingLabel::of(const QWidget* field) {
    return field ? qobject_cast<FloatingLabel*>(field->property(kLabelProperty).value<QObject*>()) : nullptr;
}

FloatingLabel::FloatingLabel(QWidget* field, const QString& text)
    : QWidget(field->parentWidget()), m_field(field), m_text(text), m_motion(new QVariantAnimation(this)) {
    // The label lies over the field, so clicks must pass through it to reach the field.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(field->objectName().isEmpty() ? QStringLiteral("floatingLabel") : field->objectName() + QStringLiteral(".label"));
    field->setProperty(kLabelProperty, QVariant::fromValue<QObject*>(this));
    if (field->accessibleName().isEmpty()) field->setAccessibleName(text);
    field->installEventFilter(this);
    m_motion->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_progress = v.toDouble();
        QWidget::update();
    });
    // By now m_progress has reached its end value, so applyHint() can show the hint if the label
    // went up.
    connect(m_motion, &QVariantAnimation::finished, this, [this] {
        applyHint();
        emit settled();
    });
    // The label is not a child of the field, so it has to be told when the field goes.
    connect(field, &QObject::destroyed, this, &QObject::deleteLater);
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        connect(line, &QLineEdit::textChanged, this, [this] { follow(true); });
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
        connect(plain, &QPlainTextEdit::textChanged, this, [this] { follow(true); });
    } else if (auto* rich = qobject_cast<QTextEdit*>(field)) {
        connect(rich, &QTextEdit::textChanged, this, [this] { follow(true); });
    } else if (auto* combo = qobject_cast<QComboBox*>(field)) {
        connect(combo, &QComboBox::currentTextChanged, this, [this] { follow(true); });
    }
    place();
    // Without animation, so a field that already holds text starts with its label up.
    follow(false);
    syncVisible();
}

// Shown with the field, and only as a child: a label without a parent would be a window.
void FloatingLabel::syncVisible() {
    // isVisibleTo() leaves aside whether the parent itself is on screen, so a label in a page not
    // opened yet is already set to appear with it.
    const bool shown = m_field && parentWidget() && m_field->parentWidget() == parentWidget() && m_field->isVisibleTo(parentWidget());
    if (shown != isVisibleTo(parentWidget()) || !parentWidget()) setVisible(shown);
}

void FloatingLabel::setText(const QString& text) {
    m_text = text;
    QWidget::update();
}

bool FloatingLabel::fieldHasText() const {
    if (auto* line = qobject_cast<QLineEdit*>(m_field.data())) return !line->text().isEmpty();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(m_field.data())) return !plain->document()->isEmpty();
    if (auto* rich = qobject_cast<QTextEdit*>(m_field.data())) return !rich->document()->isEmpty();
    if (auto* combo = qobject_cast<QComboBox*>(m_field.data())) return !combo->currentText().isEmpty();
    // A field of another type counts as empty, and its label floats on focus alone.
    return false;
}

void FloatingLabel::follow(bool animate) {
    if (!m_field) return;
    const bool floating = m_field->hasFocus() || fieldHasText();
    const bool changed = floating != m_floating;
    m_floating = floating;
    // Done before any motion: a label about to sink hides the hint at once, and one about to rise
    // still has m_progress below 1, so the hint stays hidden.
    applyHint();
    const double target = floating ? 1.0 : 0.0;
    // With the state unchanged, a running motion is already on its way to this target, and a label
    // at the target has nowhere to go. Typing a second letter ends here.
    if (!changed && (m_motion->state() == QAbstractAnimation::Running || m_progress == target)) return;
    // A field that is not shown (filled by code in a page not shown yet) has its label in place
    // at once: nobody would see it move, and the page must not show up with it still resting
    // over the text.
    const int ms = animate && m_field->isVisible() ? Motion::duration(kLabelMotionMs) : 0;
    // Stopping midway does not emit finished(), so settled() comes only when the new target is
    // reached.
    m_motion->stop();
    // With no time to move in, the label jumps and reports settled() just as a finished motion
    // does.
    if (ms <= 0) {
        m_progress = target;
        applyHint();
        QWidget::update();
        emit settled();
        return;
    }
    m_motion->setDuration(ms);
    // Starts from where the label is now: one turned back at 0.4 goes from 0.4 to 0 without a
    // jump.
    m_motion->setStartValue(m_progress);
    m_motion->setEndValue(target);
    m_motion->start();
}

// The hint is drawn only once the label is up: resting, and while it moves, the label takes the
// hint's place.
void FloatingLabel::applyHint() {
    if (!m_field || m_applyingHint) return;
    const bool up = m_floating && m_progress >= 1.0;
    // The placeholder text itself is left alone; only its colour turns transparent.
    const QColor color = up ? AppPalette::withOpacity(AppPaletteContext::palette(m_field).ink, 0.5) : QColor(Qt::transparent);
    QPalette pal = m_field->palette();
    if (pal.color(QPalette::Active, QPalette::PlaceholderText) == color && pal.color(QPalette::Inactive, QPalette::PlaceholderText) == color &&
        pal.color(QPalette::Disabled, QPalette::PlaceholderText) == color)
        return;
    // setPalette() sends the field a palette change, which eventFilter() answers by calling this
    // method again; the flag ends that loop.
    m_applyingHint = true;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) pal.setColor(group, QPalette::PlaceholderText, color);
    m_field->setPalette(pal);
    m_applyingHint = false;
}

void FloatingLabel::place() {
    if (!m_field) return;
    if (parentWidget() != m_field->parentWidget()) {
        setParent(m_field->parentWidget());
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const QRect field = m_field->geometry();
    // The label's own y of kRoomAbove is the field's top edge, and paintEvent() relies on this
    // when it shifts to field coordinates. Change both together.
    setGeometry(field.x(), field.y() - kRoomAbove, field.width(), field.height() + kRoomAbove);
    // Without this the field, or a sibling raised later, could cover the label.
    raise();
}

bool FloatingLabel::eventFilter(QObject* watched, QEvent* event) {
    // A choice made by code with the box's signals blocked (the box is refilled quietly) is seen
    // when the box redraws it.
    if (event->type() == QEvent::Paint && watched == m_field && qobject_cast<QComboBox*>(m_field.data()) &&
        (m_field->hasFocus() || fieldHasText()) != m_floating) {
        // Queued because follow() can change the field's palette, which should not happen while
        // the field is painting. If several calls pile up, the later ones find the state already
        // taken and stop early.
        QMetaObject::invokeMethod(this, [this] { follow(true); }, Qt::QueuedConnection);
    }
    if (watched == m_field) {
        switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            follow(true);
            break;
        case QEvent::Move:
        case QEvent::Resize:
            place();
            break;
        case QEvent::ParentChange:
        case QEvent::Show:
        case QEvent::ShowToParent:
        case QEvent::Hide:
        case QEvent::HideToParent:
            // The order matters: when the parent changed, setParent() inside place() hides the
            // label, and syncVisible() then shows it again.
            place();
            syncVisible();
            break;
        case QEvent::StyleChange:
        case QEvent::PaletteChange:
        case QEvent::ApplicationPaletteChange:
        case QEvent::EnabledChange:
        case QEvent::FontChange:
            // The hint's colour is derived from the current palette, so it is written again after
            // a change of theme or style.
            applyHint();
            QWidget::update();
            break;
        default:
            break;
        }
    }
    // The base class returns false, so the field still receives the event.
    return QWidget::eventFilter(watched, event);
}

double FloatingLabel::restingPixelSize() const {
    // QFontInfo gives pixels even for a font set in points, where QFont::pixelSize() is -1.
    return m_field ? QFontInfo(m_field->font()).pixelSize() : 16.0;
}

double FloatingLabel::fontPixelSize() const {
    return labelLerp(restingPixelSize(), kFloatedPixelSize, m_progress);
}

// The resting label sits where the first line of text starts.
QRectF FloatingLabel::restingRect() const {
    const QFontMetricsF metrics(labelFont(m_field->font(), restingPixelSize()));
    const double width = metrics.horizontalAdvance(m_text);
    const double height = metrics.height();
    // These starting values, the theme's padding and the field's middle, stand for a combo box;
    // the text fields replace what differs.
    double x = AppTheme::light().input().padding + 1;
    double centerY = m_field->height() / 2.0;
    if (auto* line = qobject_cast<QLineEdit*>(m_field.data())) {
        // In an empty line edit the cursor stands where the text will begin, margins included.
        x = line->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(m_field.data())) {
        const double margin = plain->document()->documentMargin();
        x = plain->viewport()->geometry().x() + margin;
        // A tall field's middle would be far below its first line, so the centre is counted from
        // the top: viewport at 1, margin 4 and line spacing 20 give 15.
        centerY = plain->viewport()->geometry().y() + margin + QFontMetricsF(plain->font()).lineSpacing() / 2.0;
    } else if (auto* rich = qobject_cast<QTextEdit*>(m_field.data())) {
        const double margin = rich->document()->documentMargin();
        x = rich->viewport()->geometry().x() + margin;
        centerY = rich->viewport()->geometry().y() + margin + QFontMetricsF(rich->font()).lineSpacing() / 2.0;
    }
    return {x, centerY - height / 2.0, width, height};
}

// The floated label straddles the field's top edge.
QRectF FloatingLabel::floatedRect() const {
    const QFontMetricsF metrics(labelFont(m_field->font(), kFloatedPixelSize));
    const double height = metrics.height();
    // A y of minus half the height centres the text on the field's top edge: a height of 16 runs
    // from -8 to 8.
    return {kFloatedTextX, -height / 2.0, metrics.horizontalAdvance(m_text), height};
}

QRectF FloatingLabel::textRect() const {
    if (!m_field) return {};
    const QRectF a = restingRect();
    const QRectF b = floatedRect();
    // With a resting x of 12, halfway gives 14 on the way to the floated 16.
    return {labelLerp(a.x(), b.x(), m_progress), labelLerp(a.y(), b.y(), m_progress), labelLerp(a.width(), b.width(), m_progress),
            labelLerp(a.height(), b.height(), m_progress)};
}

void FloatingLabel::paintEvent(QPaintEvent*) {
    if (!m_field || m_text.isEmpty()) return;
    const AppPalette pal = AppPaletteContext::palette(m_field);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.translate(0, kRoomAbove);  // field coordinates
    const QRectF box = textRect();
    // The room left up to the right padding: a field 200 wide, a label at 16 and a padding of 12
    // leave 172. A very narrow field gives 0 instead of a negative width.
    const double maxWidth = std::max(0.0, m_field->width() - box.x() - AppTheme::light().input().padding);
    const QFont font = labelFont(m_field->font(), fontPixelSize());
    const QString shown = QFontMetricsF(font).elidedText(m_text, Qt::ElideRight, maxWidth);
    if (m_progress > 0) {
        // Clear the border under the floated label so the line runs up to it from both sides.
        const bool dark = pal.canvas.lightness() < 128;
        QColor fill = AppTheme::build(pal, dark).input().fill;
        // The fill fades in with the motion, so the border does not break before the label gets
        // there.
        fill.setAlphaF(fill.alphaF() * m_progress);
        const double textWidth = std::min(box.width(), maxWidth);
        // The band covers the border's thickness and 4 pixels beside the text: a floated label 60
        // wide at x 16 clears from 12 to 80.
        p.fillRect(QRectF(box.x() - kLabelNotchPad, -2.0, textWidth + 2 * kLabelNotchPad, 4.5), fill);
    }
    QColor color = AppPalette::withOpacity(pal.ink, 0.6);
    // Checked before focus, so a disabled field stays dimmed whatever else holds.
    if (!m_field->isEnabled()) color = AppPalette::withOpacity(pal.ink, 0.38);
    else if (m_field->hasFocus()) {
        const QColor teal = pal.teal;
        color = QColor::fromRgbF(labelLerp(color.redF(), teal.redF(), m_progress), labelLerp(color.greenF(), teal.greenF(), m_progress),
                                 labelLerp(color.blueF(), teal.blueF(), m_progress), labelLerp(color.alphaF(), 1.0, m_progress));
    }
    p.setFont(font);
    p.setPen(color);
    // The box is stretched to the full room because its blended width can fall short of the text,
    // whose font size moves in whole pixels, and the last letter would be clipped.
    p.drawText(box.adjusted(0, 0, maxWidth - box.width(), 0), Qt::AlignLeft | Qt::AlignVCenter, shown);
}
