/*
 * Draws the floating card for one running generation and the pill of chips that switches between
 * several. Data comes in through setTask and setTasks, which overwrite the shown state on each
 * call; nothing here polls for progress. User actions go out through the callbacks stored by those
 * same calls, and the next call settles what stays on screen. Both widgets paint only their
 * translucent rounded surface, while their shadows come from separate SurfaceShadow children that
 * look up the palette through a function.
 */
#include "widgets/generation_progress_card.h"

#include "theme/app_theme.h"
#include "uikit/busy_spinner.h"
#include "uikit/icons.h"
#include "uikit/motion.h"
#include "uikit/shadow.h"
#include "uikit/surface_shadow.h"
#include "uikit/tone_label.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The strength scales only the opacity, so the shadow fades in place: at 0.5 the opacity is 0.07,
// with the same offset and blur as at full strength.
BoxShadow cardShadow(const AppPalette& pal, double strength) {
    return BoxShadow{AppPalette::withOpacity(pal.shadow, 0.14 * strength), QPointF(0, 2), 6, 0};
}

// Only the icon's name is stored; the ink colour is looked up at each paint, so a repaint after a
// theme change shows the new colour.
class TaskIcon final : public QWidget {
public:
    explicit TaskIcon(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }
    void setRemote(bool remote) {
        m_name = remote ? QStringLiteral("cloud_sync") : QStringLiteral("auto_awesome_outlined");
        Icons::setName(this, m_name);
        update();
    }
    QString name() const { return m_name; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QRectF(rect()), m_name, AppPaletteContext::palette(this).ink);
    }

private:
    QString m_name = QStringLiteral("auto_awesome");
};

// A track with a fill painted over it. Both use half the height as radius, so at 4 px high the
// ends are round with a radius of 2.
class ProgressBar final : public QWidget {
public:
    explicit ProgressBar(QWidget* parent) : QWidget(parent) {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setValue(double v) {
        // Clamping keeps the fill from running past the track: 1.2 is stored as 1.0.
        m_value = std::clamp(v, 0.0, 1.0);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r(rect());
        const double radius = r.height() / 2;
        p.setBrush(pal.line);
        p.drawRoundedRect(r, radius, radius);
        // Zero draws the bare track. Above zero the fill is at least as wide as it is high, so its
        // round ends stay whole: on a 200 px bar, 0.01 would give 2 px and is raised to 4.
        if (m_value > 0) {
            p.setBrush(pal.teal);
            p.drawRoundedRect(QRectF(r.left(), r.top(), std::max(r.height(), r.width() * m_value), r.height()), radius, radius);
        }
    }

private:
    double m_value = 0;
};

}  // namespace

// An exact half rounds up for positive values: 0.125 becomes 12.5 and then "13%". No clamping
// happens here, so the text follows the value as given.
QString progressPercentText(double overallProgress) {
    return QString::number(std::lround(overallProgress * 100)) + QLatin1Char('%');
}

QString progressHeadline(const GenerationProgress& progress, const std::optional<QString>& topic) {
    // An empty topic is treated like a missing one, so the headline never ends in a bare
    // separator.
    if (topic && !topic->isEmpty()) return progress.message + QStringLiteral(" • ") + *topic;
    return progress.message;
}

QString progressDetail(const GenerationProgress& progress) {
    const auto card = progress.cardLabel();
    return card ? progress.stepLabel() + QStringLiteral(" • ") + *card : progress.stepLabel();
}

// ---- the card ----------------------------------------------------------------------------------

GenerationSliver::GenerationSliver(QWidget* parent) : QWidget(parent), m_elevation(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("progressCard"));
    // Qt then fills no background of its own, which lets the page show around the rounded corners
    // and through the translucent surface.
    setAttribute(Qt::WA_NoSystemBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 10, 16, 10);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    auto* icon = new TaskIcon(this);
    icon->setObjectName(QStringLiteral("progressCard.icon"));
    // Kept as a plain QWidget because TaskIcon is local to this source file. setTask casts it back
    // with static_cast, so this member must always hold a TaskIcon; the same goes for m_bar and
    // ProgressBar.
    m_icon = icon;
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addSpacing(8);
    m_headline = new ToneLabel({}, AppTheme::type().bodySmall.withWeight(600), &AppPalette::ink, 1.0, this);
    m_headline->setObjectName(QStringLiteral("progressCard.headline"));
    m_headline->setElided(true);
    // With the Ignored policy the text's natural width does not count, so a long headline is cut
    // to the space left in the row instead of widening the card.
    m_headline->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(m_headline, 1, Qt::AlignVCenter);
    header->addSpacing(6);

    m_cancel = new QPushButton(this);
    m_cancel->setObjectName(QStringLiteral("progressCard.cancelButton"));
    m_cancel->setToolTip(QStringLiteral("Cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_cancel->setProperty("variant", "text");
    m_cancel->setFixedSize(28, 28);
    // The radius is half of the 28 px side, which makes the button's background a circle.
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { padding: 0; border-radius: 14px; }"));
    m_cancel->setIconSize(QSize(16, 16));
    m_cancel->setCursor(Qt::PointingHandCursor);
    // A layout inside the button centres the spinner where the close icon otherwise sits; the code
    // shows one or the other.
    auto* cancelLayout = new QHBoxLayout(m_cancel);
    cancelLayout->setContentsMargins(0, 0, 0, 0);
    m_spinner = new BusySpinner(16, 2, m_cancel);
    m_spinner->setObjectName(QStringLiteral("progressCard.cancelSpinner"));
    cancelLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_spinner->hide();
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Nothing happens without a callback, and a second click during a cancel is dropped, so
        // one request is sent until setTask clears the flag.
        if (!m_onCancel || m_cancelling) return;
        // The spinner shows at once; the shell's next update confirms it or brings the button back.
        m_cancelling = true;
        // The flag and the disabled look are set before the callback runs, so a click that arrives
        // while the callback is at work is already refused.
        m_cancel->setEnabled(false);
        m_cancel->setIcon(QIcon());
        m_spinner->show();
        m_onCancel();
    });
    header->addWidget(m_cancel, 0, Qt::AlignVCenter);
    header->addSpacing(8);

    m_percent = new ToneLabel(QStringLiteral("0%"), AppTheme::type().bodySmall.withWeight(700), &AppPalette::ink, 1.0, this);
    m_percent->setObjectName(QStringLiteral("progressCard.percent"));
    header->addWidget(m_percent, 0, Qt::AlignVCenter);
    outer->addLayout(header);
    outer->addSpacing(6);

    m_detail = new ToneLabel({}, AppTheme::type().bodySmall, &AppPalette::ink, 0.6, this);
    m_detail->setObjectName(QStringLiteral("progressCard.detail"));
    m_detail->setElided(true);
    m_detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outer->addWidget(m_detail);
    outer->addSpacing(6);

    auto* bar = new ProgressBar(this);
    bar->setObjectName(QStringLiteral("progressCard.bar"));
    m_bar = bar;
    outer->addWidget(bar);

    // The card's geometry is its surface; its shadow falls outside it, over the page, from a layer
    // of its own (the card floats over the shell's content).
    m_shadow = new SurfaceShadow(this);
    m_shadow->setFloating(true);
    m_shadow->setRadius(kRadius);
    // Given as a function rather than a value, so each evaluation reads the current palette and
    // the current m_shadowStrength.
    m_shadow->setShadow(std::function<BoxShadow()>([this] { return cardShadow(AppPaletteContext::palette(this), m_shadowStrength); }));

    // The card settles onto the page: its shadow grows in over the theme's short duration.
    m_elevation->setStartValue(0.0);
    m_elevation->setEndValue(1.0);
    m_elevation->setDuration(Motion::duration(200));
    connect(m_elevation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // The strength has to be stored before the refresh, since the shadow function reads it
        // from the member.
        m_shadowStrength = v.toDouble();
        m_shadow->refresh();
    });
    // With reduced motion the animation never starts and the strength keeps its initial 1.0,
    // giving the full shadow at once. Otherwise it drops to 0 before the start, so the first paint
    // does not flash a full shadow.
    if (!Motion::reduced()) {
        m_shadowStrength = 0;
        m_elevation->start();
    }
}

// Replaces the card's whole state, so it can be called for the same task again or for another one.
// The callback must be stored before the cancelling flag and the button are worked out, because
// both depend on it.
void GenerationSliver::setTask(const GenerationProgress& progress, const std::optional<QString>& topic, bool isRemote,
                               std::function<void()> onCancel, bool cancelling) {
    m_remote = isRemote;
    // A callback passed for a local task is discarded, which hides the Cancel button below. A
    // remote task with an empty callback ends up the same way.
    m_onCancel = isRemote ? std::move(onCancel) : std::function<void()>{};
    // Cancelling counts only when there is something to cancel: a local task with cancelling true
    // still gets false and no spinner. Passing false here also undoes the flag set by a click.
    m_cancelling = cancelling && static_cast<bool>(m_onCancel);
    static_cast<TaskIcon*>(m_icon)->setRemote(isRemote);
    m_headline->setFullText(progressHeadline(progress, topic));
    m_percent->setFullText(progressPercentText(progress.overallProgress()));
    m_detail->setFullText(progressDetail(progress));
    // barValue() reports this clamped copy, the same number the bar draws.
    m_value = std::clamp(progress.overallProgress(), 0.0, 1.0);
    static_cast<ProgressBar*>(m_bar)->setValue(m_value);

    const bool hasCancel = static_cast<bool>(m_onCancel);
    m_cancel->setVisible(hasCancel);
    m_cancel->setEnabled(hasCancel && !m_cancelling);
    // The icon is made in a fixed colour, so it is built again on each call with the palette of
    // that moment. While cancelling it is removed to make room for the spinner.
    m_cancel->setIcon(m_cancelling ? QIcon()
                                   : Icons::icon(QStringLiteral("close"), AppPaletteContext::palette(this).ink, 16));
    m_spinner->setVisible(m_cancelling);
}

QString GenerationSliver::headline() const { return m_headline->fullText(); }
QString GenerationSliver::percentText() const { return m_percent->fullText(); }
QString GenerationSliver::detailText() const { return m_detail->fullText(); }

QSize GenerationSliver::sizeHint() const {
    // Adds up the constructor's layout: the 28 px button row, a 6 px gap, the detail line, another
    // 6 px gap and the 4 px bar, then 20 for the top and bottom margins. A 16 px detail line gives
    // 60 + 20 = 80. Changes to the spacing there must be repeated here.
    const int content = 28 + 6 + m_detail->sizeHint().height() + 6 + 4;
    return {320, content + 20};
}

void GenerationSliver::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.92));
    p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

// ---- the chips ---------------------------------------------------------------------------------

GenerationChip::GenerationChip(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    // A checkable button flips its own checked state on each click; GenerationTabs puts it back in
    // its click handler.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::type().labelSmall.withWeight(600).font());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize GenerationChip::sizeHint() const {
    const QFontMetrics fm(font());
    // The extra 32 covers the 12 px text inset on each side in paintEvent plus 8 px of slack. A
    // 100 px label gives a 132 px chip; a 300 px label is capped at 240, leaving 216 px in which
    // it is elided.
    return {std::min(240, fm.horizontalAdvance(text()) + 32), 30};
}

void GenerationChip::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1 px outline on whole pixels and keeps it inside the
    // widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(pal.line, 1));
    p.setBrush(isChecked() ? AppPalette::withOpacity(pal.teal, 0.2) : pal.surface);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(isChecked() ? pal.ink : AppPalette::withOpacity(pal.ink, 0.7));
    p.setFont(font());
    const QRect textRect = rect().adjusted(12, 0, -12, 0);
    p.drawText(textRect, Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
}

GenerationTabs::GenerationTabs(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressTabs"));
    setAttribute(Qt::WA_NoSystemBackground);
    setFixedHeight(kHeight);
    // A soft shadow below the pill, outside it, from a layer of its own like the card's.
    auto* cast = new SurfaceShadow(this);
    cast->setFloating(true);
    cast->setRadius(kHeight / 2.0);
    cast->setShadow(std::function<BoxShadow()>(
        [this] { return BoxShadow{AppPalette::withOpacity(AppPaletteContext::palette(this).shadow, 0.05), QPointF(0, 6), 12, 0}; }));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(6, 4, 6, 4);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row is stretched to the viewport when the chips are few and scrolls when they need more
    // width.
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_row = new QWidget;
    m_row->setObjectName(QStringLiteral("progressTabs.row"));
    m_row->setAutoFillBackground(false);
    // The pill shows through the scrolling row.
    m_scroll->setObjectName(QStringLiteral("progressTabs.scroll"));
    // The dots in the object names are escaped because a style sheet would otherwise read what
    // follows them as a class selector.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea#progressTabs\\.scroll, QWidget#qt_scrollarea_viewport, "
                                           "QWidget#progressTabs\\.row { background: transparent; border: none; }"));
    m_rowLayout = new QHBoxLayout(m_row);
    m_rowLayout->setContentsMargins(0, 0, 0, 0);
    m_rowLayout->setSpacing(0);
    // This stretch keeps the chips to the left and must remain the last item: setTasks clears
    // everything before it and inserts in front of it.
    m_rowLayout->addStretch(1);
    m_scroll->setWidget(m_row);
    outer->addWidget(m_scroll);
}

QString GenerationTabs::chipLabel(const GenerationTaskSnapshot& task) {
    return task.topic && !task.topic->isEmpty() ? *task.topic : QStringLiteral("Generation");
}

// Works in two stages: the chips are rebuilt if the ids differ, then labels and checked states are
// refreshed in either case.
void GenerationTabs::setTasks(const QList<GenerationTaskSnapshot>& tasks, const QString& selectedId,
                              std::function<void(const QString&)> onSelected) {
    m_onSelected = std::move(onSelected);
    QStringList ids;
    for (const auto& t : tasks) ids << t.id;
    // The comparison includes order, so a, b becoming b, a rebuilds the row, while a changed topic
    // under the same ids keeps the chips.
    if (ids != m_ids) {
        // The row is small; it is rebuilt only when the set or order of tasks changes.
        for (auto* chip : m_chips) chip->deleteLater();
        // The old chips live on until the event loop deletes them, but the list drops them now so
        // the refresh below meets only new ones. The loop that follows frees layout items, not the
        // chip widgets.
        m_chips.clear();
        while (m_rowLayout->count() > 1) delete m_rowLayout->takeAt(0);
        for (int i = 0; i < tasks.size(); ++i) {
            auto* chip = new GenerationChip(chipLabel(tasks[i]), m_row);
            chip->setObjectName(QStringLiteral("progressTabs.chip.") + tasks[i].id);
            // A copy for the handler to capture, since the caller's task list need not outlive
            // this call.
            const QString id = tasks[i].id;
            // The click has already flipped the chip by the time this runs, so the handler first
            // restores the state that matches m_selected, read at click time, and then reports the
            // id.
            connect(chip, &QAbstractButton::clicked, this, [this, id, chip] {
                // The shell decides the selection; a click only asks for it.
                chip->setChecked(id == m_selected);
                if (m_onSelected) m_onSelected(id);
            });
            // Inserting at count - 1 lands just before the stretch. With 4 px on both sides of
            // each chip, neighbours are 8 px apart and the ends of the row keep 4.
            m_rowLayout->insertSpacing(m_rowLayout->count() - 1, 4);
            m_rowLayout->insertWidget(m_rowLayout->count() - 1, chip, 0, Qt::AlignVCenter);
            m_rowLayout->insertSpacing(m_rowLayout->count() - 1, 4);
            m_chips << chip;
        }
        m_ids = ids;
    }
    // Chips and tasks have the same length and order here, which makes the shared index valid. If
    // no id equals selectedId, no chip is checked. setChecked does not emit clicked, so the
    // callback is not triggered.
    for (int i = 0; i < m_chips.size(); ++i) {
        m_chips[i]->setText(chipLabel(tasks[i]));
        m_chips[i]->setChecked(tasks[i].id == selectedId);
        // The chip's fixed width comes from its label, so the layout must be told to ask for the
        // size hint again.
        m_chips[i]->updateGeometry();
    }
    m_selected = selectedId;
}

void GenerationTabs::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = pill.height() / 2;
    p.setPen(QPen(pal.line, 1));
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.9));
    p.drawRoundedRect(pill, radius, radius);
}
