/*
 * Lays out the floating side panel and paints its shadow, fill and outline behind the child
 * widgets. One column is built once, and setExtended then switches between the wide and narrow
 * forms by hiding or showing the texts, changing the rail's mode and fixing the widget's width.
 * Selections made in the inner rail are passed on as this widget's own signal; the selected index
 * comes in from outside through setDestinations.
 */
#include "shell/shell_navigation_rail.h"

#include "theme/app_theme.h"
#include "uikit/icons.h"
#include "uikit/shadow.h"
#include "uikit/tone_label.h"
#include "widgets/logo_mark.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

class BoltIcon final : public QWidget {
public:
    explicit BoltIcon(QWidget* parent) : QWidget(parent) {
        setFixedSize(18, 18);
        Icons::setName(this, QStringLiteral("bolt"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QRectF(rect()), QStringLiteral("bolt"), AppPaletteContext::palette(this).ink);
    }
};

// The rounded background behind the bolt and its text. The half-pixel inset centres the 1 px
// outline on whole pixels, so it stays crisp and is not cut off at the widget's edge.
class Pill final : public QWidget {
public:
    explicit Pill(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto pal = AppPaletteContext::palette(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(pal.line, 1));
        p.setBrush(pal.canvas);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

}  // namespace

ShellNavigationRail::ShellNavigationRail(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shell.rail"));
    setAttribute(Qt::WA_NoSystemBackground);
    auto* v = new QVBoxLayout(this);
    // Measured from the widget's edge, so the panel's own padding is what exceeds kMargin: 12 px
    // at the sides and 16 px above and below. Collapsed, that leaves 88 - 24 = 64 px for the
    // content.
    v->setContentsMargins(kMargin + 12, kMargin + 16, kMargin + 12, kMargin + 16);
    v->setSpacing(0);

    // The logo, and below it (extended only) 12 px of space and the title.
    m_logo = new LogoMark(this);
    v->addWidget(m_logo, 0, Qt::AlignLeft);
    m_titleGap = new QWidget(this);
    m_titleGap->setFixedHeight(12);
    v->addWidget(m_titleGap);
    m_title = new ToneLabel(QStringLiteral("Tivorn"), AppTheme::type().titleMedium, &AppPalette::ink, 1.0, this);
    m_title->setObjectName(QStringLiteral("shell.rail.title"));
    v->addWidget(m_title);
    v->addSpacing(24);

    m_rail = new NavigationRail(NavigationRail::Mode::Rail, this);
    m_rail->setObjectName(QStringLiteral("shell.rail.destinations"));
    v->addWidget(m_rail, 1);
    v->addSpacing(16);

    m_pill = new Pill(this);
    m_pill->setObjectName(QStringLiteral("shell.rail.proQueue"));
    auto* pill = new QHBoxLayout(m_pill);
    pill->setContentsMargins(12, 10, 12, 10);
    pill->setSpacing(8);
    pill->addWidget(new BoltIcon(m_pill), 0, Qt::AlignVCenter);
    m_pillText = new ToneLabel(QStringLiteral("Pro queue"), AppTheme::type().labelLarge.withWeight(600), &AppPalette::ink, 1.0, m_pill);
    m_pillText->setObjectName(QStringLiteral("shell.rail.proQueueText"));
    pill->addWidget(m_pillText, 1, Qt::AlignVCenter);
    v->addWidget(m_pill);

    connect(m_rail, &NavigationRail::destinationSelected, this, &ShellNavigationRail::destinationSelected);
    // Comes last because it uses the title, gap, rail and pill text created above. It is needed
    // although m_extended already starts false: it hides the texts and sets the first width.
    setExtended(false);
}

void ShellNavigationRail::setDestinations(const QList<NavigationRail::Destination>& destinations, int selectedIndex) {
    // The rail is refilled only when the number of destinations or a label differs; a change in
    // another field alone does not count. The size test must come first, since std::equal is given
    // no end for the second list and would read past a shorter one.
    if (m_rail->destinations().size() != destinations.size() ||
        !std::equal(destinations.begin(), destinations.end(), m_rail->destinations().begin(),
                    [](const auto& a, const auto& b) { return a.label == b.label; })) {
        m_rail->setDestinations(destinations);
    }
    m_rail->setSelectedIndex(selectedIndex);
}

void ShellNavigationRail::setExtended(bool extended) {
    m_extended = extended;
    m_titleGap->setVisible(extended);
    m_title->setVisible(extended);
    m_pillText->setVisible(extended);
    m_rail->setMode(extended ? NavigationRail::Mode::ExtendedRail : NavigationRail::Mode::Rail);
    // The margin is added on both sides, as the shadow is painted inside this widget: 220 + 40 =
    // 260 px extended, 88 + 40 = 128 px collapsed.
    setFixedWidth((extended ? kExtendedWidth : kCollapsedWidth) + 2 * kMargin);
    update();
}

QRect ShellNavigationRail::panelRect() const { return rect().adjusted(kMargin, kMargin, -kMargin, -kMargin); }

void ShellNavigationRail::paintEvent(QPaintEvent*) {
    const auto pal = AppPaletteContext::palette(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(panelRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Painted before the panel, so that the fill and the outline lie over the shadow.
    shadow::paintRounded(p, panel, 24, BoxShadow{AppPalette::withOpacity(pal.shadow, 0.08), QPointF(0, 12), 20, 0});
    p.setPen(QPen(pal.line, 1));
    p.setBrush(AppPalette::withOpacity(pal.surface, 0.82));
    p.drawRoundedRect(panel, 24, 24);
}
