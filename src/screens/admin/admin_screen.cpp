#include "screens/admin/admin_screen.h"

#include "screens/admin/admin_console_section.h"
#include "screens/admin/admin_sections.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/language_masters_section.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "services/preset_catalog.h"
#include "platform/async.h"
#include "state/auth_controller.h"
#include "uikit/animation_controller.h"
#include "uikit/card.h"
#include "uikit/icons.h"
#include "uikit/tone_label.h"
#include "widgets/animated_entry.h"
#include "widgets/section_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QCoreApplication>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// An icon button in the card header whose icon follows the theme and its enabled state.
class HeaderIconButton final : public QToolButton {
public:
    HeaderIconButton(const QString& icon, QWidget* parent) : QToolButton(parent), m_icon(icon) {
        setAutoRaise(true);
        setIconSize(QSize(20, 20));
        setCursor(Qt::PointingHandCursor);
        refreshIcon();
    }

protected:
    bool event(QEvent* event) override {
        const bool result = QToolButton::event(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
            event->type() == QEvent::EnabledChange) {
            refreshIcon();
        }
        return result;
    }

private:
    void refreshIcon() {
        const auto pal = AppPaletteContext::palette(this);
        setIcon(Icons::icon(m_icon, isEnabled() ? pal.ink : AppPalette::withOpacity(pal.ink, 0.35), 20));
    }
    QString m_icon;
};

// Sections whose start() loads when the console opens (the catalogue's load is started without
// its section).
bool loadsAtStart(AdminSlot slot) {
    switch (slot) {
    case AdminSlot::backendControls:
    case AdminSlot::backendQueue:
    case AdminSlot::usersReports:
    case AdminSlot::analytics: return true;
    default: return false;
    }
}

}  // namespace

AdminContext::Options AdminScreen::defaultOptions(AuthController* auth) {
    AdminContext::Options options;
    if (ApiConfig::hasSupabase() && auth) options.backend = auth->client();
    return options;
}

AdminScreen::AdminScreen(AuthController* auth, AppState* appState, AnalyticsController* analytics,
                         AdminContext::Options options, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState), m_analytics(analytics), m_options(std::move(options)) {
    setObjectName(QStringLiteral("admin"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    m_access = new QWidget(this);
    m_access->setObjectName(QStringLiteral("admin.access"));
    auto* center = new QVBoxLayout(m_access);
    center->setAlignment(Qt::AlignCenter);
    auto* panel = new Card(m_access);
    panel->setRadius(22);
    panel->setBorder(true);
    auto* p = new QVBoxLayout(panel);
    p->setContentsMargins(28, 24, 28, 24);
    auto* text = admin_widgets::plainText(new ToneLabel(kAccessText, AppTheme::type().titleMedium, &AppPalette::ink, 1.0, panel));
    text->setObjectName(QStringLiteral("admin.accessText"));
    text->setAlignment(Qt::AlignCenter);
    p->addWidget(text);
    center->addWidget(panel, 0, Qt::AlignCenter);
    m_stack->addWidget(m_access);

    if (m_auth) connect(m_auth, &AuthController::changed, this, &AdminScreen::refreshGate);
    refreshGate();
}

AdminScreen::~AdminScreen() {
    // Sections' coroutines end with their own lifetimes; the context goes after them (it is a
    // child of this screen, made before the sections).
    delete m_console;
    m_console = nullptr;
}

bool AdminScreen::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest && m_console && watched == static_cast<PageColumn*>(m_console)->body()) {
        QCoreApplication::postEvent(m_console, new QEvent(QEvent::LayoutRequest));
    }
    return QWidget::eventFilter(watched, event);
}

bool AdminScreen::isConsoleShown() const { return m_console && m_stack->currentWidget() == m_console; }

void AdminScreen::refreshGate() {
    const bool owner = m_auth && AdminContext::isOwnerView(*m_auth);
    if (owner && !m_console) buildConsole();
    m_stack->setCurrentWidget(owner ? m_console : m_access);
}

void AdminScreen::buildConsole() {
    m_context = new AdminContext(m_auth, m_appState, m_analytics, m_options, this);
    m_context->setHost(this);
    m_context->setWide(admin_layout::isWide(width()));
    // Made now, not with its first card: the settings form starts its automatic backfill.
    LanguageMasters::of(*m_context);
    m_entry = new AnimationController(admin_layout::kEntryDurationMs, this);

    auto* column = new PageColumn(this);
    column->setObjectName(QStringLiteral("admin.console"));
    m_console = column;
    QVBoxLayout* v = column->layout();
    v->setContentsMargins(24, 24, 24, 120);
    v->setSpacing(0);
    QWidget* body = column->body();
    // A card that grows after the first layout (a load's results, an opened plan) relayouts the
    // column, but the scroll area sizes the column from its height for width only on a layout
    // request of its own; pass the column's request on so every tab page follows its content.
    body->installEventFilter(this);

    auto* header = new QWidget(body);
    auto* h = new QVBoxLayout(header);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* title = admin_widgets::plainText(new ToneLabel(QStringLiteral("Admin"), AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, header));
    title->setObjectName(QStringLiteral("admin.title"));
    auto* subtitle = admin_widgets::plainText(new ToneLabel(QStringLiteral("Create and curate decks with controlled generation settings."),
                                   AppTheme::type().bodyMedium, &AppPalette::ink, 0.6, header));
    subtitle->setObjectName(QStringLiteral("admin.subtitle"));
    subtitle->setWordWrap(true);
    h->addWidget(title);
    h->addWidget(subtitle);
    const auto headerSpan = admin_layout::headerInterval();
    v->addWidget(new AnimatedEntry(m_entry, headerSpan.start, headerSpan.end, header, body));
    v->addSpacing(18);

    QStringList labels;
    for (auto tab : admin_layout::tabs()) labels << admin_layout::tabLabel(tab);
    m_tabStrip = new AdminTabStrip(labels);
    m_tabStrip->setObjectName(QStringLiteral("admin.tabs"));
    auto* stripScroll = new QScrollArea(body);
    stripScroll->setObjectName(QStringLiteral("admin.tabsScroll"));
    stripScroll->setFrameShape(QFrame::NoFrame);
    stripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stripScroll->setWidget(m_tabStrip);
    stripScroll->setWidgetResizable(false);
    stripScroll->setFixedHeight(m_tabStrip->sizeHint().height() + 12);
    stripScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    stripScroll->viewport()->setAutoFillBackground(false);
    m_tabStrip->setAutoFillBackground(false);
    connect(m_tabStrip, &AdminTabStrip::tabChosen, this, [this, stripScroll](int index) {
        // A tab chosen with the keyboard may lie beyond the strip's visible part on a narrow window.
        const QRect tab = m_tabStrip->tabRect(index);
        stripScroll->ensureVisible(tab.center().x(), tab.center().y(), tab.width() / 2 + 8, 0);
        selectTab(admin_layout::tabs().value(index));
    });
    const auto stripSpan = admin_layout::tabStripInterval();
    v->addWidget(new AnimatedEntry(m_entry, stripSpan.start, stripSpan.end, stripScroll, body));
    v->addSpacing(12);

    for (auto tab : admin_layout::tabs()) {
        QWidget* page = buildPage(tab, body);
        page->setVisible(tab == m_selectedTab);
        m_pages.insert(int(tab), page);
        v->addWidget(page);
    }
    // Most of the console's widgets lie in tabs not shown yet (every card starts collapsed besides);
    // they are made when wanted, but a tab with a section that loads at start is made now.
    for (auto tab : admin_layout::tabs()) {
        bool loads = tab == m_selectedTab;
        for (const auto& spec : admin_layout::cardsOf(tab))
            for (const auto& slot : spec.slotSpecs) loads = loads || loadsAtStart(slot.slot);
        if (loads) ensurePage(tab);
    }
    v->addStretch(1);
    m_stack->addWidget(m_console);

    // Loads at start, in this order: the configuration overrides (with or without a backend); then
    // in card order the catalogue, the worker status, the job list and the analytics; then the
    // backend settings (with a backend) and the preset catalogue.
    detach(AppConfigStore::instance().ensureLoaded(), "configuration load");
    for (const auto& spec : admin_layout::cards()) {
        for (const auto& slot : spec.slotSpecs) {
            if (auto* s = m_sections.value(int(slot.slot))) {
                s->start();
            } else if (slot.slot == AdminSlot::deckCatalog && m_context->catalog().hasBackend()) {
                detach(m_context->catalog().load(), "catalogue load");
            }
        }
    }
    if (m_context->hasBackend()) detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings load");
    detach(PresetCatalog::instance().ensureLoaded(), "preset catalogue load");
    m_entry->forward();
}

QWidget* AdminScreen::buildPage(AdminTab tab, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("admin.page.%1").arg(int(tab)));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);
    return page;
}

void AdminScreen::ensurePage(AdminTab tab) {
    if (!m_console || m_filledPages.contains(int(tab))) return;
    m_filledPages.insert(int(tab));
    QWidget* page = m_pages.value(int(tab));
    auto* v = static_cast<QVBoxLayout*>(page->layout());
    int index = 0;
    // Cards made after the entrance stand in place at once (their entries follow the controller,
    // which has run out).
    for (const auto& spec : admin_layout::cardsOf(tab)) buildCard(spec, index++, page, v);
}

AdminSectionCard* AdminScreen::card(const QString& name) {
    if (!m_cards.contains(name)) {
        for (const auto& spec : admin_layout::cards()) {
            if (spec.name == name) ensurePage(spec.tab);
        }
    }
    return m_cards.value(name);
}

AdminConsoleSection* AdminScreen::section(AdminSlot slot) {
    if (!m_sections.contains(int(slot))) {
        for (const auto& spec : admin_layout::cards()) {
            for (const auto& s : spec.slotSpecs) {
                if (s.slot == slot) ensurePage(spec.tab);
            }
        }
    }
    return m_sections.value(int(slot));
}

AdminSectionCard* AdminScreen::buildCard(const admin_layout::CardSpec& spec, int index, QWidget* parent, QVBoxLayout* page) {
    // The card is made and filled under its entry, where it stays.
    const auto span = admin_layout::cardInterval(index);
    auto* entry = AnimatedEntry::awaitingChild(m_entry, span.start, span.end, parent);
    auto* card = new AdminSectionCard(spec.title, spec.subtitle, entry);
    card->setObjectName(QStringLiteral("admin.card.") + spec.name);
    m_cards.insert(spec.name, card);

    bool anyFilled = false;
    AdminConsoleSection* first = nullptr;
    for (const auto& slot : spec.slotSpecs) {
        AdminConsoleSection* s = createAdminSection(slot.slot, *m_context, card->body());
        const QString name = QStringLiteral("admin.slot.") + slot.name;
        if (!s) {
            // Kept in place so a later section drops in here without moving the others.
            auto* empty = new QWidget(card->body());
            empty->setObjectName(name);
            empty->setProperty("emptySlot", true);
            empty->setVisible(false);
            card->content()->addWidget(empty);
            continue;
        }
        if (!first) first = s;
        anyFilled = true;
        m_sections.insert(int(slot.slot), s);
        if (slot.dividerBefore) card->content()->addWidget(admin_widgets::divider(card->body()));
        if (!slot.heading.isEmpty() || !slot.description.isEmpty()) {
            card->content()->addWidget(admin_widgets::subsectionHeader(slot.heading, slot.description, card->body()));
        }
        s->setObjectName(name);
        card->content()->addWidget(s);
    }
    if (!anyFilled) {
        auto* line = admin_widgets::plainText(new ToneLabel(QStringLiteral("Not available in this build."), AppTheme::type().bodySmall, &AppPalette::ink, 0.6,
                                   card->body()));
        line->setObjectName(QStringLiteral("admin.emptyCard"));
        card->content()->addWidget(line);
    }

    if (spec.headerButton) {
        auto* button = new HeaderIconButton(spec.headerButton->icon, card);
        button->setObjectName(QStringLiteral("admin.cardAction.") + spec.name);
        button->setToolTip(spec.headerButton->tooltip);
        card->setTrailing(button);
        if (first) {
            connect(button, &QToolButton::clicked, first, &AdminConsoleSection::headerAction);
            auto sync = [button, first] { button->setEnabled(first->headerActionEnabled()); };
            connect(first, &AdminConsoleSection::headerStateChanged, button, sync);
            sync();
        } else {
            button->setEnabled(false);
        }
    }

    entry->setChild(card);
    page->addWidget(entry);
    return card;
}

void AdminScreen::selectTab(AdminTab tab) {
    if (!m_console) return;
    ensurePage(tab);
    m_selectedTab = tab;
    m_tabStrip->setSelectedIndex(int(admin_layout::tabs().indexOf(tab)));
    for (auto it = m_pages.begin(); it != m_pages.end(); ++it) it.value()->setVisible(it.key() == int(tab));
    // The page just shown was laid out from what its cards knew while hidden; an opened card's
    // content settles its height only as its own layout requests climb, one event-loop pass per
    // level. Those requests are taken now, so the first frame shows the cards at their height.
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (const auto& spec : admin_layout::cardsOf(tab)) {
        for (const auto& slot : spec.slotSpecs) {
            if (auto* s = m_sections.value(int(slot.slot))) s->tabEntered();
        }
    }
}

QStringList AdminScreen::tabLabels() const { return m_tabStrip ? m_tabStrip->labels() : QStringList(); }

QList<AdminSectionCard*> AdminScreen::visibleCards() const {
    QList<AdminSectionCard*> out;
    for (const auto& spec : admin_layout::cardsOf(m_selectedTab)) out << m_cards.value(spec.name);
    return out;
}

void AdminScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_context) m_context->setWide(admin_layout::isWide(event->size().width()));
}
