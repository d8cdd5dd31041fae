/*
 * Builds a showcase page of themed widgets and shows it in one window, stacked over a painted
 * backdrop. The constructor creates the backdrop and the navigator, has buildPage assemble the
 * page, and then picks a window size that fits the chosen layout. buildPage prepares each body
 * widget first, wraps it in a titled card, and places the cards by their position in one list. A
 * single entrance controller links the parts: it is created before the blocks that take it,
 * started once the page is complete, and moved to its end when a screenshot is wanted.
 */
#include "gallery_window.h"

#include "theme/app_theme.h"
#include "uikit/animation_controller.h"
#include "uikit/card.h"
#include "uikit/chip.h"
#include "uikit/flow_layout.h"
#include "uikit/icons.h"
#include "uikit/navigation_rail.h"
#include "uikit/navigator.h"
#include "uikit/segmented_button.h"
#include "uikit/toggle_switch.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"
#include "widgets/logo_mark.h"
#include "widgets/shimmer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Wrapping makes a label's height depend on its width, which is why the narrow window has to be
// measured at its real width in the constructor. Only the font is taken from the style; its other
// properties are not applied here.
QLabel* text(const QString& s, const TextStyle& style, QWidget* parent = nullptr) {
    auto* l = new QLabel(s, parent);
    l->setFont(style.font());
    l->setWordWrap(true);
    return l;
}

// The theme is built on the first call and kept for the whole run, so callers can hold the
// returned reference. Callers here read only fonts from it, and those come from the light theme
// even when the dark mode is on.
const TextTheme& type() {
    static const AppTheme theme = AppTheme::light();
    return theme.text();
}

// Takes over the body: adding it to the card's layout makes the card its parent. The card itself
// is returned without a parent and must be added to a layout by the caller.
Card* section(const QString& title, QWidget* body) {
    auto* card = new Card;
    card->setBorder(true);
    card->setSurfaceOpacity(0.92);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(20, 18, 20, 20);
    v->setSpacing(12);
    v->addWidget(text(title, type().titleLarge));
    v->addWidget(body);
    return card;
}

// Paints the palette as two rows of four rounded tiles, each with its name at the top and its hex
// value at the bottom. The palette is fetched on each paint, so a repaint after a theme change
// shows the new colours.
class Swatches final : public QWidget {
public:
    // Two rows of 64 plus one gap of 8 make 136. A ninth entry would start a third row below this
    // minimum, so the height must grow with the list.
    Swatches() { setMinimumHeight(2 * 64 + 8); }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto p = AppPaletteContext::palette(this);
        const QList<std::pair<QString, QColor>> entries = {{"ink", p.ink},       {"teal", p.teal}, {"coral", p.coral},
                                                        {"canvas", p.canvas}, {"line", p.line}, {"gold", p.gold},
                                                        {"surface", p.surface}, {"shadow", p.shadow}};
        QPainter g(this);
        g.setRenderHint(QPainter::Antialiasing);
        const int cols = 4;
        // Three gaps of 8 are taken off before dividing. At a width of 424 each tile is (424 - 24)
        // / 4 = 100 wide, and the last one starts at 324 and ends exactly at the right edge.
        const double w = (width() - (cols - 1) * 8.0) / cols;
        QFont f = type().labelMedium.font();
        g.setFont(f);
        for (int i = 0; i < entries.size(); ++i) {
            // The remainder gives the column and the quotient the row; 72 is the tile height plus
            // the gap. Entry 5, for example, lands in column 1, row 1, at y = 72.
            const QRectF r((i % cols) * (w + 8), (i / cols) * 72.0, w, 64);
            g.setPen(QPen(p.line, 1));
            g.setBrush(entries[i].second);
            g.drawRoundedRect(r, 12, 12);
            const QColor c = entries[i].second;
            // The pen still holds the outline colour, so it is set again for the text. Lightness
            // runs from 0 to 255: a white tile gets the dark text and a black one gets white.
            g.setPen(c.lightness() > 140 ? QColor(0x10, 0x15, 0x1F) : QColor(Qt::white));
            g.drawText(r.adjusted(10, 8, -6, -6), Qt::AlignLeft | Qt::AlignTop, entries[i].first);
            // The name has the form #RRGGBB, so any transparency in the colour does not appear in
            // the label.
            g.drawText(r.adjusted(10, 8, -6, -8), Qt::AlignLeft | Qt::AlignBottom, c.name().toUpper());
        }
    }
};

// Lays the icons out in 36-pixel cells, with as many columns as the width allows. The height
// reported to the layout and the painting use the same column formula; change both together or
// rows will be cut off.
class IconGrid final : public QWidget {
public:
    IconGrid() { setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred); }
    QSize sizeHint() const override { return {360, rowsFor(360) * 36}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return rowsFor(w) * 36; }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto p = AppPaletteContext::palette(this);
        QPainter g(this);
        const auto names = Icons::names();
        // At least one column is kept, so a width under 36 does not lead to a division by zero in
        // the loop.
        const int cols = std::max(1, width() / 36);
        for (int i = 0; i < names.size(); ++i) {
            // Each 24-pixel icon sits 4 pixels inside its cell. With 10 columns, icon 11 goes to
            // column 1, row 1, and is drawn at (40, 40).
            Icons::paint(g, QRectF((i % cols) * 36 + 4, (i / cols) * 36 + 4, 24, 24), names[i], p.ink);
        }
    }

private:
    static int rowsFor(int w) {
        const int cols = std::max(1, w / 36);
        // Rounds up so a partly filled last row still counts: 25 names in 10 columns give (25 + 9)
        // / 10 = 3 rows. An empty list gives 0.
        return int((Icons::names().size() + cols - 1) / cols);
    }
};

}  // namespace

GalleryWindow::GalleryWindow(bool wide, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Tivorn gallery"));
    // Created before the navigator because later siblings stack above earlier ones; swapping the
    // two would put the backdrop over the page.
    m_backdrop = new AppBackdrop(this);
    m_navigator = new Navigator(this);
    m_page = buildPage(wide);
    m_navigator->setRoot(m_page);
    if (wide) {
        resize(1280, 960);
    } else {
        // One column, as tall as the content needs at this width, so nothing is squeezed.
        const int w = 720;
        // The page has not been shown yet, so its layout is activated by hand before its sizes are
        // read.
        m_page->layout()->activate();
        const int h = m_page->layout()->hasHeightForWidth() ? m_page->layout()->totalHeightForWidth(w)
                                                            : m_page->sizeHint().height();
        resize(w, std::max(h, m_page->minimumSizeHint().height()));
    }
}

void GalleryWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Neither child is in a layout, so both must be stretched over the window here. The
    // constructor has to assign both pointers before a resize event can arrive, as they have no
    // default value.
    m_backdrop->setGeometry(rect());
    m_navigator->setGeometry(rect());
}

// Widgets are made without parents and get one when a layout adopts them, so each must end up in a
// layout that leads back to the page. The wide flag affects only the placement of the finished
// cards.
QWidget* GalleryWindow::buildPage(bool wide) {
    auto* page = new QWidget;
    page->setAttribute(Qt::WA_TranslucentBackground);
    // Owned by the page, so it goes away together with the entrance blocks that use it.
    m_entrance = new AnimationController(900, page);

    // Header: the mark, the name and a line of body text.
    auto* header = new QWidget;
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(16);
    h->addWidget(new LogoMark);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(text(QStringLiteral("Tivorn"), type().headlineMedium));
    titles->addWidget(text(QStringLiteral("Theme, controls and shared components"), type().bodyMedium));
    h->addLayout(titles, 1);

    // Type scale.
    auto* typeBox = new QWidget;
    auto* tv = new QVBoxLayout(typeBox);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(6);
    tv->addWidget(text(QStringLiteral("Display"), type().displayLarge));
    tv->addWidget(text(QStringLiteral("Headline medium"), type().headlineMedium));
    tv->addWidget(text(QStringLiteral("Title large"), type().titleLarge));
    tv->addWidget(text(QStringLiteral("Body large reads at a line height of 1.6 in Space Grotesk."), type().bodyLarge));
    tv->addWidget(text(QStringLiteral("Label small"), type().labelSmall));

    // Buttons and inputs.
    auto* buttons = new QWidget;
    auto* bl = new FlowLayout(buttons, 10, 10);
    // A null variant leaves the property unset, which shows the button's default look.
    auto addButton = [&](const QString& label, const char* variant, bool enabled = true) {
        auto* b = new QPushButton(label);
        if (variant) b->setProperty(ButtonVariant::kProperty, QString::fromLatin1(variant));
        b->setEnabled(enabled);
        bl->addWidget(b);
    };
    addButton(QStringLiteral("Generate deck"), ButtonVariant::kFilled);
    addButton(QStringLiteral("Browse"), nullptr);
    addButton(QStringLiteral("Delete"), ButtonVariant::kDanger);
    addButton(QStringLiteral("Cancel"), ButtonVariant::kText);
    addButton(QStringLiteral("Disabled"), ButtonVariant::kFilled, false);
    auto* inputs = new QWidget;
    auto* il = new QVBoxLayout(inputs);
    il->setContentsMargins(0, 0, 0, 0);
    il->setSpacing(10);
    auto* topic = new QLineEdit;
    topic->setPlaceholderText(QStringLiteral("Topic, for example Spanish travel phrases"));
    il->addWidget(topic);
    auto* filled = new QLineEdit(QStringLiteral("Irregular verbs"));
    il->addWidget(filled);
    auto* actions = new QWidget;
    auto* av = new QVBoxLayout(actions);
    av->setContentsMargins(0, 0, 0, 0);
    av->setSpacing(14);
    av->addWidget(buttons);
    av->addWidget(inputs);

    // Controls.
    auto* controls = new QWidget;
    auto* cv = new QVBoxLayout(controls);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(14);
    auto* switches = new QHBoxLayout;
    switches->setSpacing(12);
    auto* on = new ToggleSwitch;
    on->setChecked(true);
    auto* off = new ToggleSwitch;
    auto* disabled = new ToggleSwitch;
    disabled->setChecked(true);
    disabled->setEnabled(false);
    switches->addWidget(on);
    switches->addWidget(text(QStringLiteral("Play audio on reveal"), type().bodyMedium));
    switches->addWidget(off);
    switches->addWidget(disabled);
    switches->addStretch(1);
    cv->addLayout(switches);
    auto* segments = new SegmentedButton({{QStringLiteral("Light"), QStringLiteral("light_mode")},
                                          {QStringLiteral("Dark"), QStringLiteral("dark_mode")}});
    cv->addWidget(segments);
    auto* chips = new QWidget;
    auto* fl = new FlowLayout(chips, 8, 8);
    auto* selected = new Chip(QStringLiteral("Vocabulary"));
    selected->setChecked(true);
    fl->addWidget(selected);
    fl->addWidget(new Chip(QStringLiteral("Definitions")));
    fl->addWidget(new Chip(QStringLiteral("Languages > Spanish"), Chip::Kind::Input));
    auto* action = new Chip(QStringLiteral("Suggest topics"), Chip::Kind::Action);
    action->setLeadingIcon(QStringLiteral("auto_awesome"));
    fl->addWidget(action);
    fl->addWidget(new Chip(QStringLiteral("Grammar")));
    fl->addWidget(new Chip(QStringLiteral("Travel")));
    cv->addWidget(chips);

    // Navigation.
    const QList<NavigationRail::Destination> destinations = {
        {QStringLiteral("Home"), QStringLiteral("home_outlined"), QStringLiteral("home")},
        {QStringLiteral("Browse"), QStringLiteral("storefront_outlined"), QStringLiteral("storefront")},
        {QStringLiteral("Library"), QStringLiteral("dashboard_outlined"), QStringLiteral("dashboard")},
        {QStringLiteral("Studio"), QStringLiteral("auto_awesome_outlined"), QStringLiteral("auto_awesome")},
        {QStringLiteral("Admin"), QStringLiteral("admin_panel_settings_outlined"), QStringLiteral("admin_panel_settings")},
        {QStringLiteral("Settings"), QStringLiteral("tune_outlined"), QStringLiteral("tune")},
    };
    auto* nav = new QWidget;
    auto* nl = new QGridLayout(nav);
    nl->setContentsMargins(0, 0, 0, 0);
    nl->setHorizontalSpacing(16);
    auto* rail = new NavigationRail(NavigationRail::Mode::Rail);
    // Picks entries 0, 1, 3 and 5: Home, Browse, Studio and Settings. Selected indexes refer to
    // this shortened list, so index 1 below is Browse.
    const auto shown = destinations.mid(0, 2) + destinations.mid(3, 1) + destinations.mid(5, 1);
    rail->setDestinations(shown);
    auto* extended = new NavigationRail(NavigationRail::Mode::ExtendedRail);
    extended->setDestinations(shown);
    extended->setSelectedIndex(1);
    auto* bar = new NavigationRail(NavigationRail::Mode::BottomBar);
    bar->setDestinations(destinations.mid(0, 3) + destinations.mid(5, 1));
    nl->addWidget(rail, 0, 0, Qt::AlignTop);
    nl->addWidget(extended, 0, 1, Qt::AlignTop);
    // The empty third column takes the spare width and keeps the two rails together on the left,
    // while the bar below spans all three columns.
    nl->setColumnStretch(2, 1);
    nl->addWidget(bar, 1, 0, 1, 3);

    // Placeholders and entrance blocks.
    auto* loading = new QWidget;
    auto* ll = new QVBoxLayout(loading);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(10);
    ll->addWidget(ShimmerBox::withPaletteColors(std::nullopt, 96, CornerRadii::all(18), loading));
    auto* row = new QHBoxLayout;
    row->addWidget(ShimmerBox::withPaletteColors(140, 14, CornerRadii::all(7), loading));
    row->addStretch(1);
    row->addWidget(ShimmerBox::withPaletteColors(64, 14, CornerRadii::all(7), loading));
    ll->addLayout(row);
    for (int i = 0; i < 3; ++i) {
        auto* item = new Card;
        item->setBorder(true);
        auto* il2 = new QHBoxLayout(item);
        il2->setContentsMargins(14, 10, 14, 10);
        il2->addWidget(text(QStringLiteral("Entrance block %1").arg(i + 1), type().titleSmall));
        // Staggers the blocks on the shared controller: 0 to 0.32, 0.02 to 0.34 and 0.04 to 0.36.
        // All the ranges end well before 1.0, the value used for screenshots.
        const double start = i * 0.02;
        ll->addWidget(new AnimatedEntry(m_entrance, start, start + 0.32, item));
    }

    auto* icons = new IconGrid;

    // The order matters: the wide layout refers to these cards by index, so inserting one in the
    // middle shifts the numbers used there.
    QList<QWidget*> cards = {section(QStringLiteral("Palette"), new Swatches),
                             section(QStringLiteral("Type"), typeBox),
                             section(QStringLiteral("Buttons and fields"), actions),
                             section(QStringLiteral("Controls"), controls),
                             section(QStringLiteral("Navigation"), nav),
                             section(QStringLiteral("Loading and entrance"), loading),
                             section(QStringLiteral("Icons"), icons)};

    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(28, 24, 28, 24);
    outer->setSpacing(18);
    outer->addWidget(header);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(18);
    if (wide) {
        // Three columns: look, controls, components.
        auto column = [&](std::initializer_list<int> idx) {
            auto* col = new QVBoxLayout;
            col->setSpacing(18);
            for (int i : idx) col->addWidget(cards[i]);
            // The trailing stretch absorbs leftover height, so cards in a shorter column stay at
            // the top at their own size.
            col->addStretch(1);
            return col;
        };
        // Palette, Type and Icons share the first column. Each index must appear once across the
        // three calls; a card left out would never join the page.
        grid->addLayout(column({0, 1, 6}), 0, 0);
        grid->addLayout(column({2, 3}), 0, 1);
        grid->addLayout(column({4, 5}), 0, 2);
        for (int c = 0; c < 3; ++c) grid->setColumnStretch(c, 1);
    } else {
        for (int i = 0; i < cards.size(); ++i) grid->addWidget(cards[i], i, 0);
    }
    outer->addLayout(grid, 1);
    // Started last, when all the entrance blocks are already attached.
    m_entrance->forward();
    return page;
}

// The search covers descendants at any depth, but only those that exist at the time of the call,
// so call it after the content is in place.
void GalleryWindow::freezeForScreenshot() {
    m_entrance->setValue(1.0);
    for (auto* shimmer : findChildren<Shimmer*>()) {
        shimmer->controller()->setValue(0.5);
    }
}
