/*
 * Builds the settings cards once, in the constructor, and from then on only moves them and writes
 * values into them. A card reports a press or change by signal; the handler sets a state object or
 * a field of the screen, or starts a coroutine. Changes come back through the RefreshScheduler:
 * refresh() reads the state objects and fields again and writes them into the cards, so a card's
 * own display is never the source of a value. arrange() decides which cards stand in which column,
 * and does work only when that answer changes. The coroutines that touch the screen after a wait
 * take a lifetime guard first and test it on resuming, since the screen may be gone by then.
 */
#include "screens/settings/settings_screen.h"

#include "screens/account_screen.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "uikit/tone_label.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "services/supabase_deck_service.h"
#include "theme/theme_controller.h"
#include "uikit/animation_controller.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/selectable_text.h"
#include "uikit/snackbar_host.h"
#include "widgets/animated_entry.h"
#include "widgets/backdrop.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Returns a reference to one process-wide string, so a path assigned through setChangelogPath()
// holds for every SettingsScreen, including later ones, until it is set again.
QString& changelogPath() {
    static QString path = QStringLiteral(":/assets/CHANGELOG.md");
    return path;
}

// Deletes the layout items (the widget wrappers, spacings and stretches) but not the widgets: a
// card taken out stays a child of its column and can be placed again.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) delete item;
}

}  // namespace

SettingsScreen::SettingsScreen(AuthController* auth, AppSettings* settings, ThemeController* theme, AppState* appState, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_settings(settings), m_theme(theme), m_appState(appState) {
    setObjectName(QStringLiteral("settings"));
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });
    m_entrance = new AnimationController(kEntranceMs, this);

    // The shell paints the backdrop behind its tabs; a page of its own (tests) paints one here.
    m_backdrop = new AppBackdrop(this);
    // Stays hidden until resizeEvent() finds that the screen is a page or a window of its own.
    m_backdrop->setVisible(false);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    m_column = new PageColumn(this);
    m_column->setObjectName(QStringLiteral("settings.scroll"));
    stack->addWidget(m_column);

    auto* save = themedButton(QStringLiteral("Save changes"), ButtonVariant::kFilled, QStringLiteral("settings.save"), QStringLiteral("save"));
    auto* header = new PageHeader(QStringLiteral("Settings"), QStringLiteral("Tune the AI pipeline and study defaults for every deck."), save);
    header->setObjectName(QStringLiteral("settings.header"));

    m_columns = new QWidget;
    m_columns->setObjectName(QStringLiteral("settings.body"));
    auto* h = new QHBoxLayout(m_columns);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(24);
    m_leftColumn = new QWidget(m_columns);
    m_rightColumn = new QWidget(m_columns);
    for (QWidget* column : {m_leftColumn, m_rightColumn}) {
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        // Equal stretch gives both columns the same width while both show; with the right one
        // hidden the left takes the whole row. AlignTop keeps the shorter column at the top
        // instead of centring it.
        h->addWidget(column, 1, Qt::AlignTop);
    }

    // The cards start as children of m_columns, so they have an owner even if the layout leaves
    // them out. addWidget() in arrange() later makes a placed card a child of its column.
    m_appearance = new AppearanceSection(m_columns);
    m_ai = new AiSection(m_columns);
    m_voice = new VoiceSection(m_columns);
    m_study = new StudySection(m_columns);
    m_account = new AccountSection(m_auth, m_columns);
    m_cloud = new CloudBackendSection(m_columns);
    m_storage = new StorageSection(m_columns);
    m_ownerMode = new OwnerModeSection(m_columns);
    m_updates = new UpdatesSection(m_columns);
    m_admin = new AdminSection(m_columns);

    QVBoxLayout* v = m_column->layout();
    v->addWidget(new AnimatedEntry(m_entrance, 0.0, 0.4, header));
    v->addSpacing(24);
    v->addWidget(new AnimatedEntry(m_entrance, 0.1, 0.8, m_columns));
    v->addStretch(1);

    // What the cards ask for.
    connect(m_appearance, &AppearanceSection::modeChosen, this, [this](ThemeMode mode) { m_theme->setMode(mode); });
    // The field has to be set before the refresh runs, because refresh() writes it back into the
    // card: without the assignment the switch would be returned to its old value.
    connect(m_ai, &AiSection::textChanged, this, [this](bool on) { m_textOn = on; m_refresh->schedule(); });
    connect(m_ai, &AiSection::imagesChanged, this, [this](bool on) { m_imagesOn = on; m_refresh->schedule(); });
    connect(m_ai, &AiSection::voiceChanged, this, [this](bool on) { m_voiceOn = on; m_refresh->schedule(); });
    connect(m_ai, &AiSection::difficultyChosen, this, [this](const QString& d) { m_difficulty = d; m_refresh->schedule(); });
    connect(m_voice, &VoiceSection::speedChanged, m_settings, &AppSettings::setPlaybackSpeed);
    connect(m_voice, &VoiceSection::autoPlayChanged, m_settings, &AppSettings::setAutoPlayAudioOnReveal);
    connect(m_study, &StudySection::goalChanged, this, [this](double goal) { m_dailyGoal = goal; m_refresh->schedule(); });
    connect(m_study, &StudySection::autoAdvanceChanged, this, [this](bool on) { m_autoAdvance = on; m_refresh->schedule(); });
    connect(m_account, &AccountSection::manageRequested, this, &SettingsScreen::openAccountScreen);
    connect(m_cloud, &CloudBackendSection::valueChanged, this, [this](bool on) { detach(updateBackendPreference(on), "cloud preference"); });
    connect(m_storage, &StorageSection::clearRequested, this, [this] { detach(clearDownloadedDecks(), "clear downloaded decks"); });
    connect(m_ownerMode, &OwnerModeSection::valueChanged, this, [this](bool on) { m_auth->setUndercoverBoss(on); });
    connect(m_updates, &UpdatesSection::changelogRequested, this, [this] { detach(showChangelog(), "changelog"); });
    connect(m_admin, &AdminSection::checkRequested, this, [this] { detach(checkSupabase(), "connection check"); });

    // What the screen follows.
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    // The scheduler is the context object of these connections, so they end when it is destroyed.
    connect(m_settings, &AppSettings::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(m_theme, &ThemeController::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(&BackendSettingsStore::instance().settings(), &ObservableSignal::changed, m_refresh, [this] { m_refresh->schedule(); });

    // The cards go into their columns now, while nothing of the page is shown yet: placed at the
    // first refresh they would be hidden and shown again on a shown page, each laid out anew.
    m_compact = (parent ? parent->width() : width()) < PageColumn::kCompactBelow;
    // m_compact must be settled before arrange(), which passes it to the layout rules. The width
    // is only an estimate here, taken from the parent if there is one; refresh() measures again
    // with the screen's own width.
    m_column->applyInsets(m_compact);
    arrange();

    m_entrance->forward();
    m_refresh->schedule();
}

SettingsScreen::~SettingsScreen() {
    // Comes first so that a coroutine resuming after this point finds its guard false and leaves
    // the members alone.
    m_lifetime.end();
    // The account page is this screen's while it is not shown; shown, the navigator deletes it
    // when it is closed.
    Navigator* navigator = Navigator::of(this);
    // m_accountPage is a QPointer, so it is already null if the navigator has deleted the page. A
    // page the navigator still holds is left to it, which avoids a double delete; with no
    // navigator found, the page is deleted here.
    if (m_accountPage && !(navigator && navigator->holds(m_accountPage))) delete m_accountPage;
}

// A check already under way keeps the function it started with, since checkSupabase() copies it
// before waiting.
void SettingsScreen::setConnectionCheck(ConnectionCheck check) { m_check = std::move(check); }

void SettingsScreen::setChangelogPath(const QString& path) { changelogPath() = path; }

void SettingsScreen::flushRefresh() { m_refresh->flush(); }

void SettingsScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Shown as a page of its own (not inside the shell), it brings its own backdrop.
    m_backdrop->setVisible(Page::isPage(this) || isWindow());
    // The backdrop is in no layout, so it is sized by hand at each resize and put beneath the page
    // column.
    m_backdrop->setGeometry(rect());
    m_backdrop->lower();
    const bool compact = width() < PageColumn::kCompactBelow;
    // m_compact is left for refresh() to update. Resizing from 1200 to 1000 schedules nothing,
    // while going on to 979 crosses the limit of 980 and does.
    if (compact != m_compact || !m_arranged) m_refresh->schedule();
}

// Answers from m_arranged, not from the widgets' visibility, and is empty before the first
// arrangement. arrange() depends on the order, left column then right, to pair each card with its
// place.
QList<QWidget*> SettingsScreen::visibleCards() const {
    QList<QWidget*> out;
    if (!m_arranged) return out;
    auto widgetFor = [this](settings_rules::Section s) -> QWidget* {
        using S = settings_rules::Section;
        switch (s) {
        case S::appearance: return m_appearance;
        case S::ai: return m_ai;
        case S::voice: return m_voice;
        case S::study: return m_study;
        case S::account: return m_account;
        case S::cloudBackend: return m_cloud;
        case S::storage: return m_storage;
        case S::ownerMode: return m_ownerMode;
        case S::updates: return m_updates;
        case S::admin: return m_admin;
        }
        // A Section added to the rules needs a case above: a nullptr from here would be placed and
        // shown by arrange().
        return nullptr;
    };
    for (auto s : m_arranged->left) out << widgetFor(s);
    for (auto s : m_arranged->right) out << widgetFor(s);
    return out;
}

void SettingsScreen::arrange() {
    const auto& user = m_auth->user();
    const std::optional<UserRole> stored = user ? std::optional(user->role) : std::nullopt;
    const auto layout = settings_rules::layout(!m_compact, stored, m_auth->roleOverride());
    // Most refreshes end here. Without this test each value change would hide and show all the
    // cards again and move the keyboard focus about.
    if (m_arranged && m_arranged->left == layout.left && m_arranged->right == layout.right) return;
    // Has to be stored before visibleCards() is called below, which reads it.
    m_arranged = layout;
    auto* left = static_cast<QVBoxLayout*>(m_leftColumn->layout());
    auto* right = static_cast<QVBoxLayout*>(m_rightColumn->layout());
    clearLayout(left);
    clearLayout(right);
    // The cards are hidden while they are placed again. The keyboard waits on the page meanwhile
    // and comes back to the control that had it: hiding that control would hand the focus on from
    // card to card, the page scrolling to each (after a resize the page stood at its end).
    QPointer<QWidget> focused = QApplication::focusWidget();
    // Focus outside the cards, such as in another window, is left where it is.
    if (focused && !m_columns->isAncestorOf(focused)) focused = nullptr;
    if (focused) m_column->setFocus(Qt::OtherFocusReason);
    const QList<QWidget*> all{m_appearance, m_ai, m_voice, m_study, m_account, m_cloud, m_storage, m_ownerMode, m_updates, m_admin};
    // All cards are hidden, not just those placed before, so a card the new layout leaves out
    // stays hidden.
    for (QWidget* card : all) card->hide();
    const QList<QWidget*> shown = visibleCards();
    int index = 0;
    for (QVBoxLayout* column : {left, right}) {
        const auto& sections = column == left ? layout.left : layout.right;
        // i restarts for each column while index runs on through both: with three cards on the
        // left, the right column's first card is shown[3]. The spacing goes between cards, so none
        // stands above the first.
        for (int i = 0; i < sections.size(); ++i, ++index) {
            if (i > 0) column->addSpacing(20);
            column->addWidget(shown[index]);
            shown[index]->show();
        }
        column->addStretch(1);
    }
    m_rightColumn->setVisible(!layout.right.isEmpty());
    // If the control's card is not in the new layout, the focus stays on the page column.
    // isVisibleTo() also answers properly while the screen itself is not shown yet.
    if (focused && focused->isVisibleTo(this)) focused->setFocus(Qt::OtherFocusReason);
}

void SettingsScreen::refresh() {
    m_compact = width() < PageColumn::kCompactBelow;
    m_column->applyInsets(m_compact);
    arrange();

    // Done here and not in the constructor, so that setConnectionCheck() can still be called in
    // between. checkSupabase() runs up to its first wait within this call, so setStatus() below
    // already shows the checking state.
    if (m_firstPass) {
        m_firstPass = false;
        if (ApiConfig::hasSupabase()) detach(checkSupabase(), "connection check");
        detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings load");
    }

    const auto& user = m_auth->user();
    m_appearance->setMode(m_theme->mode());
    m_ai->setValues(m_textOn, m_imagesOn, m_voiceOn, m_difficulty);
    m_voice->setVoiceIds(ApiConfig::elevenLabsVoiceIdEnglish(), ApiConfig::elevenLabsVoiceIdSpanish(), ApiConfig::elevenLabsVoiceIdFrench(),
                         ApiConfig::elevenLabsVoiceId());
    m_voice->setPlayback(m_settings->playbackSpeed(), m_settings->autoPlayAudioOnReveal());
    m_study->setValues(m_dailyGoal, m_autoAdvance);
    m_account->refresh();
    const auto cloud = settings_rules::cloudSwitch(ApiConfig::hasSupabase(), user, m_auth->roleOverride(),
                                                   BackendSettingsStore::instance().settings().value());
    m_cloud->setValues(cloud.value, cloud.enabled, cloud.message);
    const bool undercover = m_auth->roleOverride() == UserRole::UndercoverBoss;
    m_ownerMode->setValue(undercover);
    // The stored role and the override are read separately. An owner who is undercover still has
    // the stored role Owner, but gets the switch on and both owner rows off.
    const bool ownerRows = user && user->role == UserRole::Owner && !undercover;
    m_updates->setOwnerRows(ownerRows, ownerRows);
    m_admin->setStatus(m_status, m_statusError);
}

void SettingsScreen::openAccountScreen() {
    Navigator* nav = Navigator::of(this);
    // Does nothing without a navigator, or when Manage is pressed again while the page is still
    // held by it.
    if (!nav || (m_accountPage && nav->holds(m_accountPage))) return;
    // Made once and kept: shown again it is as it was left, brought up to date in place.
    if (!m_accountPage) m_accountPage = new AccountScreen(m_auth, m_appState);
    nav->push(m_accountPage, this);
}

QCoro::Task<> SettingsScreen::updateBackendPreference(bool value) {
    auto alive = m_lifetime.guard();
    AuthController* auth = m_auth;
    const std::optional<QString> failure = co_await auth->setBackendGenerationPreference(value);
    // The preference change itself has finished by now; only the message and the refresh are
    // dropped if the screen is gone.
    if (!alive) co_return;
    if (failure) SnackbarHost::of(this)->showMessage(*failure);
    // A refused change puts the switch back where the user record says.
    m_refresh->schedule();
}

// Moves the status from checking to connected or error, scheduling a refresh at each step; without
// a configured backend it ends at notConfigured and asks nothing.
QCoro::Task<> SettingsScreen::checkSupabase() {
    auto alive = m_lifetime.guard();
    if (!ApiConfig::hasSupabase()) {
        m_status = SupabaseStatus::notConfigured;
        m_statusError.reset();
        m_refresh->schedule();
        co_return;
    }
    m_status = SupabaseStatus::checking;
    m_statusError.reset();
    m_refresh->schedule();
    ConnectionCheck check = m_check;
    if (!check) {
        if (!m_deckService) m_deckService = std::make_unique<SupabaseDeckService>(m_auth->client());
        SupabaseDeckService* service = m_deckService.get();
        check = [service] { return service->validateConnection(); };
    }
    std::optional<QString> failure;
    try {
        co_await check();
    } catch (const std::exception& e) {
        failure = failureMessage(QString::fromUtf8(e.what()));
    }
    // Tested after the catch, so that success and failure alike pass it before a member is
    // written.
    if (!alive) co_return;
    m_status = failure ? SupabaseStatus::error : SupabaseStatus::connected;
    m_statusError = failure;
    m_refresh->schedule();
}

QCoro::Task<> SettingsScreen::clearDownloadedDecks() {
    auto alive = m_lifetime.guard();
    const bool yes = co_await confirm(this, QStringLiteral("Clear downloaded decks?"),
                                      QStringLiteral("This removes decks downloaded from the cloud. Your locally generated decks stay on this device."),
                                      QStringLiteral("Clear"), ConfirmTone::Neutral);
    // The order matters: alive is tested before m_appState, which is a member and may not be read
    // once the screen is gone.
    if (!yes || !alive || !m_appState) co_return;
    AppState* appState = m_appState;
    const int removed = co_await appState->clearDownloadedDecks();
    // Once confirmed, the clearing runs to its end even if the screen closes meanwhile; only the
    // message is left out.
    if (alive) SnackbarHost::of(this)->showMessage(settings_rules::clearedDecksMessage(removed));
}

QCoro::Task<> SettingsScreen::showChangelog() {
    QFile file(changelogPath());
    if (!file.open(QIODevice::ReadOnly)) {
        const QString reason = file.errorString().trimmed();
        SnackbarHost::of(this)->showMessage(QStringLiteral("Changelog unavailable: ") + (reason.isEmpty() ? QStringLiteral("Unknown error") : reason));
        co_return;
    }
    const QString latest = settings_rules::latestChangelog(QString::fromUtf8(file.readAll()));
    auto* dialog = new Dialog(QStringLiteral("Latest update"));
    dialog->setObjectName(QStringLiteral("settings.changelogDialog"));
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(360);
    // The entry as the file has it, so what is selected and copied is the text itself.
    const TextStyle& body = AppTheme::type().bodyMedium;
    auto* text = new SelectableText(latest, body.font(), body.lineHeight);
    text->setObjectName(QStringLiteral("settings.changelogText"));
    scroll->setWidget(text);
    // As high as the entry at the dialog's width, up to the area's most.
    scroll->setMinimumHeight(std::min(360, text->heightForWidth(dialog->maximumOverlayWidth() - 48) + 8));
    dialog->setContent(scroll);
    dialog->addCloseButton(QStringLiteral("Close"), ButtonVariant::kText);
    auto closed = dialog->result();
    dialog->open(this);
    // Nothing of the screen is used after this wait, so no lifetime guard is taken in this
    // coroutine.
    co_await closed;
}
