/*
 * Builds the Home tab and carries the user's goals from the backend to the cards on screen. A goal
 * load fills m_goals and by default starts a feed pass, which replaces m_feedByGoal and
 * m_goalDecks and then starts the recommendations. Loads and passes do not build rows themselves:
 * they change members and schedule refresh(), which looks for a new user or refresh token and then
 * redraws from those members. Each coroutine here takes a lifetime guard and its own pointer to
 * the backend before its first wait, and tests the guard before it touches the screen again.
 * m_loadingGoals and m_syncing keep a second load or pass from overlapping the first, so each way
 * out must clear the flag.
 */
#include "screens/home/home_screen.h"

#include "models/generation_job.h"
#include "models/home_rules.h"
#include "platform/rounding.h"
#include "platform/signal_wait.h"
#include "screens/home/goal_card.h"
#include "screens/home/home_backend.h"
#include "services/api_config.h"
#include "services/app_config_store.h"
#include "services/backend_settings_store.h"
#include "state/app_state.h"
#include "state/auth_controller.h"
#include "uikit/card.h"
#include "uikit/flow_layout.h"
#include "uikit/layout_settle.h"
#include "uikit/refresh_scheduler.h"
#include "uikit/segmented_button.h"
#include "uikit/snackbar_host.h"
#include "uikit/tone_label.h"
#include "widgets/section_card.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString howItWorksText() {
    return QStringLiteral("Tivorn keeps up to %1 decks ready for each goal. When new cards arrive, your downloaded decks "
                          "update automatically. Find existing decks in Browse or generate your own below.")
        .arg(ApiConfig::homeFeedBuffer());
}


QProgressBar* thinBar(QWidget* parent) {
    auto* bar = thinProgressBar(parent);
    bar->setObjectName(QStringLiteral("home.loading"));
    return bar;
}

Card* panel(QWidget* parent) {
    auto* card = new Card(parent);
    card->setRadius(22);
    card->setBorder(true);
    return card;
}

}  // namespace

// The fixed widgets are built once here; later refreshes change their state and recreate only the
// rows under Reviews. auth and appState are used without null checks and kept as plain pointers,
// so both must be valid and outlive the screen. A backend passed in is kept; without one, it is
// made over the client of auth.
HomeScreen::HomeScreen(AuthController* auth, AppState* appState, Navigate onNavigate,
                       std::shared_ptr<HomeGoalsBackend> backend, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_appState(appState), m_onNavigate(std::move(onNavigate)),
      m_backend(backend ? std::move(backend) : std::shared_ptr<HomeGoalsBackend>(HomeGoalsBackend::make(auth->client()))) {
    setObjectName(QStringLiteral("home"));
    // Made before any widget or signal, because handlers connected below call schedule() on it.
    m_refresh = new RefreshScheduler(this, [this] { refresh(); });

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* column = new PageColumn(this);
    column->setObjectName(QStringLiteral("home.scroll"));
    stack->addWidget(column);
    QVBoxLayout* v = column->layout();
    v->setContentsMargins(24, 24, 24, 120);
    QWidget* body = column->body();

    // 1. Header.
    auto* header = new QHBoxLayout;
    header->addWidget(new ToneLabel(QStringLiteral("Home"), AppTheme::type().headlineMedium, &AppPalette::ink, 1.0, body), 1);
    auto* pill = new Card(body);
    pill->setFullyRounded(true);
    pill->setBorder(true);
    auto* pillLayout = new QHBoxLayout(pill);
    pillLayout->setContentsMargins(14, 6, 14, 6);
    m_tokens = new ToneLabel(QString(), AppTheme::type().labelLarge.withWeight(600), &AppPalette::ink, 1.0, pill);
    m_tokens->setObjectName(QStringLiteral("home.tokens"));
    pillLayout->addWidget(m_tokens);
    // The pill itself is kept as well as its label, so that refresh() can hide border and text
    // together when nobody is signed in.
    m_tokensPill = pill;
    header->addWidget(pill, 0, Qt::AlignVCenter);
    header->addSpacing(10);
    m_refreshButton = themedButton(QString(), ButtonVariant::kText, QStringLiteral("home.refresh"), QStringLiteral("refresh"), body);
    m_refreshButton->setToolTip(QStringLiteral("Refresh feed"));
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { detach(syncFeed(), "home feed sync"); });
    header->addWidget(m_refreshButton, 0, Qt::AlignVCenter);
    v->addLayout(header);
    v->addSpacing(20);

    // 2. How it works.
    auto* info = panel(body);
    info->setObjectName(QStringLiteral("home.info"));
    auto* i = new QVBoxLayout(info);
    i->setContentsMargins(18, 18, 18, 18);
    i->setSpacing(8);
    i->addWidget(new ToneLabel(QStringLiteral("How it works"), AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, info));
    m_howItWorks = new ToneLabel(howItWorksText(), AppTheme::type().bodySmall, &AppPalette::ink, 0.7, info);
    m_howItWorks->setWordWrap(true);
    i->addWidget(m_howItWorks);
    i->addSpacing(4);
    auto* shortcuts = new QWidget(info);
    auto* flow = new FlowLayout(shortcuts, 10, 10);
    flow->setContentsMargins(0, 0, 0, 0);
    auto* browse = themedButton(QStringLiteral("Browse decks"), ButtonVariant::kOutlined, QStringLiteral("home.browse"),
                                QStringLiteral("storefront"), shortcuts);
    // Library and Studio are members because refresh() shows them only to owners. The Browse
    // button is local: its visibility does not change.
    m_libraryButton = themedButton(QStringLiteral("Library"), ButtonVariant::kOutlined, QStringLiteral("home.library"),
                                   QStringLiteral("menu_book"), shortcuts);
    m_studioButton = themedButton(QStringLiteral("Studio"), ButtonVariant::kOutlined, QStringLiteral("home.studio"),
                                  QStringLiteral("auto_awesome"), shortcuts);
    for (auto [button, destination] : {std::pair{browse, HomeDestination::browse}, std::pair{m_libraryButton, HomeDestination::library},
                                       std::pair{m_studioButton, HomeDestination::studio}}) {
        flow->addWidget(button);
        // The destination is copied into the handler, as the loop variable is gone by the time of
        // a press. An empty navigation callback is allowed; the press then does nothing.
        connect(button, &QPushButton::clicked, this, [this, destination] {
            if (m_onNavigate) m_onNavigate(destination);
        });
    }
    i->addWidget(shortcuts);
    v->addWidget(info);
    v->addSpacing(16);

    // 3. Adding a goal.
    auto* add = panel(body);
    add->setObjectName(QStringLiteral("home.addPanel"));
    auto* a = new QVBoxLayout(add);
    a->setContentsMargins(18, 18, 18, 18);
    a->setSpacing(12);
    auto* addHeader = new QHBoxLayout;
    addHeader->addWidget(new ToneLabel(QStringLiteral("I want to study"), AppTheme::type().titleMedium.withWeight(700), &AppPalette::ink, 1.0, add), 1);
    m_goalType = new SegmentedButton({{QStringLiteral("Language"), {}}, {QStringLiteral("Subject"), {}}}, add);
    m_goalType->setObjectName(QStringLiteral("home.goalType"));
    m_goalType->setFixedHeight(34);
    connect(m_goalType, &SegmentedButton::segmentChosen, this, [this](int index) {
        // The index follows the order of the segments given above: 1 is Subject, anything else
        // Language. The refresh then sets the matching placeholder text in the goal field.
        m_newGoalType = index == 1 ? StudyGoalType::Subject : StudyGoalType::Language;
        m_refresh->schedule();
    });
    addHeader->addWidget(m_goalType);
    a->addLayout(addHeader);
    m_goalField = new QLineEdit(add);
    m_goalField->setObjectName(QStringLiteral("home.goalField"));
    connect(m_goalField, &QLineEdit::returnPressed, this, [this] { detach(addGoal(), "add goal"); });
    a->addWidget(m_goalField);
    m_addButton = themedButton(QStringLiteral("Add goal"), ButtonVariant::kFilled, QStringLiteral("home.addGoal"), QString(), add);
    connect(m_addButton, &QPushButton::clicked, this, [this] { detach(addGoal(), "add goal"); });
    a->addWidget(m_addButton, 0, Qt::AlignRight);
    m_goalsUsed = new ToneLabel(QString(), AppTheme::type().bodySmall, &AppPalette::ink, 0.6, add);
    m_goalsUsed->setObjectName(QStringLiteral("home.goalsUsed"));
    m_goalsUsed->setWordWrap(true);
    a->addWidget(m_goalsUsed);
    v->addWidget(add);
    v->addSpacing(16);

    // 4. The error line.
    m_errorLine = new ToneLabel(QString(), AppTheme::type().bodyMedium.withWeight(600), &AppPalette::coral, 1.0, body);
    m_errorLine->setObjectName(QStringLiteral("home.error"));
    m_errorLine->setWordWrap(true);
    v->addWidget(m_errorLine);

    // 5. Reviews.
    v->addWidget(new ToneLabel(QStringLiteral("Reviews"), AppTheme::type().titleLarge.withWeight(700), &AppPalette::ink, 1.0, body));
    v->addSpacing(12);
    auto* reviews = new QWidget(body);
    reviews->setObjectName(QStringLiteral("home.reviews"));
    m_reviews = new QVBoxLayout(reviews);
    m_reviews->setContentsMargins(0, 0, 0, 0);
    m_reviews->setSpacing(0);
    v->addWidget(reviews);
    v->addStretch(1);

    // Any change in the sign-in or the app state leads to the same refresh(). Its dependencyPass()
    // decides whether the change calls for a new goal load or just a redraw.
    connect(m_auth, &AuthController::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(m_appState, &AppState::changed, m_refresh, [this] { m_refresh->schedule(); });
    connect(m_appState, &AppState::homeGoalCreated, this, &HomeScreen::handleGoalNotice);
    connect(m_appState, &AppState::remoteJobNotice, this, &HomeScreen::handleRemoteNotice);
    // Under an application object without a GUI the cast gives null, and the foreground handling
    // is simply left out.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Only a return to the foreground counts, not the first activation.
            if (state != Qt::ApplicationActive) {
                // Example, starting inactive: m_wasActive is false, so m_wentAway stays false and
                // the first activation below returns early. That activation sets m_wasActive; the
                // next time the application leaves, m_wentAway becomes true, and the activation
                // after it reloads.
                m_wentAway = m_wasActive;
                return;
            }
            m_wasActive = true;
            // The exchange resets the flag before the user is checked, so one absence leads to one
            // reload at most, and an absence while signed out is not made up for later.
            if (!std::exchange(m_wentAway, false) || !userId()) return;
            // An empty list may mean that an earlier load failed, so the goals are fetched again;
            // that load starts its own feed pass. With goals at hand the feed pass alone is
            // enough.
            if (m_goals.isEmpty()) detach(loadGoals(), "home goals");
            else detach(syncFeed(), "home feed sync");
        });
    }

    // The configuration and the backend rules start loading with the screen; the first feed pass
    // then finds them loaded or under way.
    detach(AppConfigStore::instance().ensureLoaded(), "configuration load");
    detach(BackendSettingsStore::instance().ensureLoaded(), "backend settings load");

    // Called directly, not scheduled, so the widgets have their state before the constructor
    // returns. Its dependencyPass() is the first one, which also starts the first goal load when a
    // user is signed in.
    refresh();
}

// Ended before the members are destroyed: a coroutine that resumes later finds its guard dead and
// leaves without touching the screen.
HomeScreen::~HomeScreen() { m_lifetime.end(); }

void HomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A goal or deck link written elsewhere while the tab was away (Browse's Study).
    if (m_appState->goalsChangedCount() != m_goalsChangesSeen && userId()) detach(loadGoals(), "home goals");
}

// A user with an empty id counts as signed out, so callers have one case to test instead of two.
std::optional<QString> HomeScreen::userId() const {
    const auto& user = m_auth->user();
    if (!user || user->id.isEmpty()) return std::nullopt;
    return user->id;
}

// Walks the layout, so the cards come in the order shown. Spacings have no widget and notes or the
// loading bar are no GoalCard; the cast gives null for them and they are skipped. The pointers
// last only until the next rebuild of the rows.
QList<GoalCard*> HomeScreen::goalCards() const {
    QList<GoalCard*> cards;
    for (int i = 0; i < m_reviews->count(); ++i) {
        if (auto* card = qobject_cast<GoalCard*>(m_reviews->itemAt(i)->widget())) cards << card;
    }
    return cards;
}

void HomeScreen::flushRefresh() { m_refresh->flush(); }

void HomeScreen::showMessage(const QString& text) {
    if (auto* host = SnackbarHost::of(this)) host->showMessage(text);
}

// Tells three cases apart. Same user and same token: nothing to do. Same user, new token: the
// goals are loaded again while the old data stays in place. First pass or another user: everything
// held for the previous user is cleared before the load.
void HomeScreen::dependencyPass() {
    const auto& user = m_auth->user();
    const std::optional<QString> id = user ? std::optional<QString>(user->id) : std::nullopt;
    const qint64 token = m_appState->homeRefreshToken();
    if (!m_firstPass && id == m_lastUserId) {
        if (token == m_lastRefreshToken) return;
        // Stored before the load starts. loadGoals() schedules another refresh, which comes back
        // here and must find the token already seen, or every refresh would start the next load.
        m_lastRefreshToken = token;
    } else {
        m_firstPass = false;
        m_lastUserId = id;
        m_lastRefreshToken = token;
        // One user's goals, decks or errors must not appear under another. The running flags are
        // left alone: a load or pass still waiting clears its own when it resumes, and clearing
        // them here would let two run at once.
        m_feedByGoal.clear();
        m_goalDecks.clear();
        m_goals.clear();
        m_error.reset();
        clearRecommendations();
    }
    if (id && !id->isEmpty()) detach(loadGoals(), "home goals");
}

// Fetches the goals, then gets the deck links in one of two ways: through the feed pass it starts,
// or with a plain fetch when refreshFeed is false. Calls made while a load runs are folded into a
// single follow-up load.
QCoro::Task<> HomeScreen::loadGoals(bool refreshFeed) {
    const std::optional<QString> user = userId();
    if (!user) co_return;
    if (m_loadingGoals) {
        // The running load's request may have left before a goal was written just now: another
        // load follows it.
        m_goalReloadWanted = true;
        // One caller that wants a feed pass is enough. Example: loadGoals(false) and
        // loadGoals(true) both arrive during a load; one follow-up runs, with the pass.
        m_goalReloadFeed = m_goalReloadFeed || refreshFeed;
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;  // the services outlive the screen while a request runs
    m_loadingGoals = true;
    m_goalReloadWanted = false;
    m_goalReloadFeed = false;
    // Noted before the request leaves. A goal written while the request runs raises the count
    // above this value, so showEvent() loads again; noted afterwards, that change would be missed.
    m_goalsChangesSeen = m_appState->goalsChangedCount();
    m_error.reset();
    m_refresh->schedule();
    // A sign-out or another sign-in while a request runs makes its answer stale: it is dropped,
    // and the load still ends.
    const auto current = [this, guard, user] { return guard.isAlive() && userId() == user; };
    try {
        QList<StudyGoal> goals = co_await backend->fetchGoals(*user);
        if (!current()) co_return endStaleGoalLoad(guard ? this : nullptr);
        m_goals = goals;
        for (const StudyGoal& goal : goals) {
            // Only language goals without a usable category path go on to the repair; a path of
            // nothing but spaces counts as missing.
            if (goal.goalType != StudyGoalType::Language || (goal.categoryPath && !goal.categoryPath->trimmed().isEmpty())) continue;
            if (const auto path = home_rules::languageCategoryPath(goal.goalText)) {
                // Not awaited, so the repair does not hold up the load. It changes the backend
                // only; m_goals keeps the path as fetched until a later load.
                detach(backend->updateGoalPath(*path, goal.id), "goal category repair");
            }
        }
        if (refreshFeed) {
            // Not awaited: the goal load ends and the cards appear while the pass is still
            // running. The pass brings the deck links, so they are not fetched here.
            detach(syncFeed(), "home feed sync");
        } else {
            QList<StudyGoalDeck> rows = co_await backend->fetchGoalDecks(*user);
            if (!current()) co_return endStaleGoalLoad(guard ? this : nullptr);
            m_goalDecks = rows;
        }
    } catch (const std::exception& e) {
        // A failure that belongs to a previous user must not be shown to the one signed in now.
        if (!current()) co_return endStaleGoalLoad(guard ? this : nullptr);
        m_error = home_rules::failureOf(e);
    }
    if (!guard) co_return;
    // Has to fall before the follow-up below is started, or that call would be taken for a request
    // during a running load and would do nothing but set the flags again.
    m_loadingGoals = false;
    m_refresh->schedule();
    if (m_goalReloadWanted) detach(loadGoals(m_goalReloadFeed), "home goals");
}

// Waits for the settings and the local library, runs the pass, reads the deck links again and only
// then replaces what is shown. A call while another pass runs returns at once.
QCoro::Task<> HomeScreen::syncFeed() {
    if (m_syncing) co_return;
    // Checked ahead of the user, so the missing configuration is reported even when nobody is
    // signed in.
    if (!m_backend->configured()) {
        m_error = QStringLiteral("Add Supabase credentials to sync your feed.");
        m_refresh->schedule();
        co_return;
    }
    const std::optional<QString> user = userId();
    if (!user) co_return;
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    m_syncing = true;
    m_error.reset();
    m_refresh->schedule();
    // The guard is tested first, since userId() reads members and may run only while the screen
    // exists.
    const auto current = [this, guard, user] { return guard.isAlive() && userId() == user; };
    try {
        const BackendSettings settings = co_await backend->loadSettings();
        if (!current()) co_return endStaleFeedSync(guard ? this : nullptr);
        // The pass counts the decks already in the library: right after a start it waits for the
        // library to be read, or it would find none there and set every ready deck back to queued.
        if (!m_appState->isLoaded()) {
            if (m_appState->isLoading()) {
                // The app state could go away during the wait, so it is watched through a QPointer
                // and the loop ends if it does. The loop tests isLoading() again after each signal
                // because changed() is also emitted for other reasons.
                const QPointer<AppState> state = m_appState;
                while (state && state->isLoading()) co_await async::signalled(state.data(), &AppState::changed);
            } else {
                // Neither loaded nor loading: nobody has asked for the library yet, so the pass
                // reads it itself.
                co_await m_appState->loadLocalData();
            }
            if (!current()) co_return endStaleFeedSync(guard ? this : nullptr);
        }
        StudyFeedSyncInput input;
        input.userId = *user;
        // Copied after the waits above, so a goal that arrived during them takes part in the pass.
        // One that arrives from here on does not.
        input.goals = m_goals;
        input.state = m_appState;
        input.feedBuffer = rounding::saturatedInt(ApiConfig::homeFeedBuffer());
        input.tokenBalance = m_auth->effectiveTokenBalance();
        input.unlimitedTokens = m_auth->hasUnlimitedTokens();
        input.generatesOnBackend = home_rules::generatesOnBackend(
            {.hasBackend = true, .settings = settings, .user = m_auth->user(), .roleOverride = m_auth->roleOverride()});
        // The settings say what is disabled and the input says what is allowed, hence the
        // negation: backendGenerationDisabled true gives backendGenerationAllowed false. The next
        // line does the same for audio.
        input.backendGenerationAllowed = !settings.backendGenerationDisabled;
        input.audioGenerationAllowed = !settings.audioGenerationDisabled;
        const StudyFeedSyncResult result = co_await backend->syncFeed(std::move(input));
        if (!current()) co_return endStaleFeedSync(guard ? this : nullptr);
        // Read again after the pass, so that m_goalDecks holds the links as they stand once it is
        // done.
        QList<StudyGoalDeck> rows = co_await backend->fetchGoalDecks(*user);
        if (!current()) co_return endStaleFeedSync(guard ? this : nullptr);
        // Replaced only when both answers are in: if the pass or the fetch fails, the previous
        // feed stays on screen next to the error. Clearing first drops goals that the result no
        // longer names.
        m_feedByGoal.clear();
        for (auto it = result.recommendations.cbegin(); it != result.recommendations.cend(); ++it) m_feedByGoal.insert(it.key(), it.value());
        m_goalDecks = rows;
        m_refresh->schedule();
        // Started once the new feed and links are in place, and not awaited, so m_syncing falls
        // and the refresh button works again while the recommendations are still being fetched.
        detach(refreshRecommendations(), "home recommendations");
    } catch (const std::exception& e) {
        if (!current()) co_return endStaleFeedSync(guard ? this : nullptr);
        m_error = home_rules::failureOf(e);
    }
    if (!guard) co_return;
    m_syncing = false;
    m_refresh->schedule();
}

// A goal load or feed pass whose user (or screen) went while it waited: its answers are dropped,
// and the screen, when still there, clears the flag (or every later load is refused) and starts for the
// user signed in now what was refused meanwhile.
void HomeScreen::endStaleGoalLoad(HomeScreen* screen) {
    if (!screen) return;
    // Cleared before loadGoals() is called, which would otherwise only note a wish for a reload
    // that no running load is left to fulfil.
    screen->m_loadingGoals = false;
    screen->m_refresh->schedule();
    if (screen->userId()) detach(screen->loadGoals(), "home goals");
}

void HomeScreen::endStaleFeedSync(HomeScreen* screen) {
    if (!screen) return;
    screen->m_syncing = false;
    screen->m_refresh->schedule();
    // A goal load still running starts its own pass when it ends.
    if (screen->userId() && !screen->m_loadingGoals) detach(screen->syncFeed(), "home feed sync");
}

// Checks the input locally, creates the goal in the backend and then loads the list again rather
// than inserting the goal itself. Failures appear as a passing message, not on the error line, and
// the typed text stays for another try.
QCoro::Task<> HomeScreen::addGoal() {
    const std::optional<QString> user = userId();
    if (!user) {
        showMessage(QStringLiteral("Sign in to save study goals."));
        co_return;
    }
    const QString text = m_goalField->text().trimmed();
    if (text.isEmpty()) {
        showMessage(QStringLiteral("Enter a goal first."));
        co_return;
    }
    const qint64 limit = ApiConfig::homeGoalLimit();
    // Counts the goals loaded on this screen. With a limit of 5, a fifth goal is accepted while 4
    // are listed; at 5 the request is not sent.
    if (m_goals.size() >= limit) {
        showMessage(QStringLiteral("Goal limit reached (%1).").arg(limit));
        co_return;
    }
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    StudyGoalFields fields;
    fields.goalType = m_newGoalType;
    if (m_newGoalType == StudyGoalType::Language) fields.categoryPath = home_rules::languageCategoryPath(text);
    std::optional<QString> failure;
    try {
        co_await backend->createGoal(text, *user, fields);
    } catch (const std::exception& e) {
        // Kept in a local variable because the screen may be gone when the exception arrives; it
        // is shown only after the guard has been tested.
        failure = home_rules::failureOf(e);
    }
    if (!guard) co_return;
    if (failure) {
        showMessage(*failure);
        co_return;
    }
    // The field stays editable during the request. If "French" was sent and the user has since
    // typed "Spanish", the new text is kept.
    if (m_goalField->text().trimmed() == text) m_goalField->clear();
    co_await loadGoals();
}

// Takes the goal by value: the card that asked for the removal may be discarded by a refresh
// during the request, and a reference into it would then dangle.
QCoro::Task<> HomeScreen::deleteGoal(StudyGoal goal) {
    const auto guard = m_lifetime.guard();
    const auto backend = m_backend;
    std::optional<QString> failure;
    try {
        co_await backend->deleteGoal(goal.id);
    } catch (const std::exception& e) {
        failure = home_rules::failureOf(e);
    }
    if (!guard) co_return;
    if (failure) {
        showMessage(*failure);
        co_return;
    }
    // Everything held under the goal's id goes at once, so the deleted goal does not stay listed
    // if the reload below fails.
    m_goals.removeIf([id = goal.id](const StudyGoal& g) { return g.id == id; });
    m_goalDecks.removeIf([id = goal.id](const StudyGoalDeck& row) { return row.goalId == id; });
    m_feedByGoal.remove(goal.id);
    forgetGoalRecommendations(goal.id);
    m_refresh->schedule();
    // Other views of the goals reload through the token; this one has seen it and reloads below
    // without another feed pass.
    m_appState->requestHomeRefresh();
    // Read after the request above, so that dependencyPass() finds no difference and does not
    // start a full load with a feed pass.
    m_lastRefreshToken = m_appState->homeRefreshToken();
    co_await loadGoals(false);
}

// Puts a goal announced by another part of the application at the top without waiting for a load.
// Goals of another user and goals already listed are ignored, so a repeated notice adds no second
// card.
void HomeScreen::handleGoalNotice(const StudyGoal& goal) {
    const std::optional<QString> user = userId();
    if (!user || goal.userId != *user) return;
    for (const StudyGoal& g : std::as_const(m_goals)) {
        if (g.id == goal.id) return;
    }
    m_goals.prepend(goal);
    if (!m_feedByGoal.contains(goal.id)) m_feedByGoal.insert(goal.id, {});
    // Links held under this id are dropped, so the card starts without a deck until the pass
    // brings the current rows.
    m_goalDecks.removeIf([&](const StudyGoalDeck& row) { return row.goalId == goal.id; });
    m_refresh->schedule();
    detach(syncFeed(), "home feed sync");
}

// Only a completed job can start a feed pass, and a completed "deck_preview" job does not. Without
// goals there is nothing for a pass to fill.
void HomeScreen::handleRemoteNotice(const RemoteJobNotice& notice) {
    if (notice.status != GenerationJobStatus::Completed) return;
    if (notice.jobType == QStringLiteral("deck_preview")) return;
    // A hidden tab still follows the jobs: its feed is current when it is shown again.
    if (!m_lifetime.isAlive() || m_goals.isEmpty()) return;
    detach(syncFeed(), "home feed sync");
}

// Turns away a deck without a draft or with an empty one, so the signal sent from here carries at
// least one card to review.
void HomeScreen::reviewDeck(const DeckLibraryItem& item) {
    if (!item.draft || item.draft->cards.isEmpty()) {
        showMessage(QStringLiteral("This deck has no generated cards yet."));
        return;
    }
    emit reviewRequested(item);
}

void HomeScreen::refresh() {
    // Comes first because it may clear the data or start a load, and everything below reads the
    // result. A load started here has already set m_loadingGoals, so the rows show the loading bar
    // in this same refresh.
    dependencyPass();
    const auto& user = m_auth->user();
    m_tokensPill->setVisible(user.has_value());
    if (user) m_tokens->setFullText(home_rules::tokensLeftText(m_auth->hasUnlimitedTokens(), m_auth->effectiveTokenBalance()));
    m_refreshButton->setEnabled(!m_syncing);
    setThemedButtonIcon(m_refreshButton, m_syncing ? QStringLiteral("sync") : QStringLiteral("refresh"));
    const bool owner = home_rules::showsOwnerShortcuts(user, m_auth->roleOverride());
    m_libraryButton->setVisible(owner);
    m_studioButton->setVisible(owner);
    m_goalType->setSelectedIndex(m_newGoalType == StudyGoalType::Subject ? 1 : 0);
    m_goalField->setPlaceholderText(m_newGoalType == StudyGoalType::Subject ? QStringLiteral("e.g., history of disco, biology basics")
                                                                            : QStringLiteral("e.g., French travel, Spanish food"));
    m_goalsUsed->setFullText(home_rules::goalsUsedText(int(m_goals.size()), ApiConfig::homeGoalLimit(), ApiConfig::homeFeedBuffer()));
    // Hidden when there is no error, so that the layout gives the empty line no room.
    m_errorLine->setVisible(m_error.has_value());
    m_errorLine->setFullText(m_error.value_or(QString()));
    rebuildReviews();
    // The rebuilt cards are drawn whole in the next frame, not after a frame of an empty or
    // squeezed Reviews section.
    settleLayouts({m_reviews->parentWidget()});
}

// Shows the first state that applies: signed out, loading, no goals, or one card for each goal.
// The loading bar takes the place of the cards even when older goals are still held.
void HomeScreen::rebuildReviews() {
    // Runs from the queued refresh only: no event of the old rows is on the stack.
    discardLayoutItems(m_reviews);
    QWidget* host = m_reviews->parentWidget();
    const auto muted = [host](const QString& text) {
        auto* label = new ToneLabel(text, AppTheme::type().bodyMedium, &AppPalette::ink, 0.7, host);
        label->setObjectName(QStringLiteral("home.reviewsNote"));
        label->setWordWrap(true);
        return label;
    };
    if (!userId()) {
        m_reviews->addWidget(muted(QStringLiteral("Sign in to save goals and sync decks automatically.")));
        return;
    }
    if (m_loadingGoals) {
        m_reviews->addWidget(thinBar(host));
        return;
    }
    if (m_goals.isEmpty()) {
        m_reviews->addWidget(muted(QStringLiteral("Add your first study goal to start building your feed.")));
        return;
    }
    const QHash<QString, DeckLibraryItem> index = home_rules::libraryIndex(m_appState->decks());
    // The links are grouped once by goal, in the order fetched, so that each card looks up its own
    // rows instead of searching the whole list.
    QHash<QString, QList<StudyGoalDeck>> rowsByGoal;
    for (const StudyGoalDeck& row : std::as_const(m_goalDecks)) rowsByGoal[row.goalId].append(row);
    // The loader holds the shared backend and not the screen, so a preview still loading in a tile
    // keeps the backend alive by itself.
    GoalDeckTile::PreviewLoader preview = [backend = m_backend](DeckSummary deck) { return backend->loadPreview(std::move(deck)); };
    for (const StudyGoal& goal : std::as_const(m_goals)) {
        // A copy of the recommendation state for this goal, taken now; later changes reach the
        // card through the next rebuild. Goals without an entry get empty lists and sets from
        // value().
        GoalRecommendationsView recs;
        recs.recommendations = m_browseRecommendations.value(goal.id);
        recs.recommendationsLoading = m_browseLoading.contains(goal.id);
        recs.recommendationsError = recommendationsErrorFor(goal.id);
        recs.suggestions = suggestionsFor(goal.id);
        recs.suggestionsLoading = m_suggestionsLoading.contains(goal.id);
        recs.suggestionsError = suggestionsErrorFor(goal.id);
        for (const StudyGoalDeck& row : rowsByGoal.value(goal.id)) recs.linkedDeckIds.insert(row.deckId);
        recs.queuedTopics = m_queuedTopics.value(goal.id);
        recs.busyDeckIds = m_gettingDecks.value(goal.id);
        recs.busyTopics = m_queueingTopics.value(goal.id);
        auto* card = new GoalCard(goal, m_feedByGoal.value(goal.id), rounding::saturatedInt(ApiConfig::homeFeedBuffer()),
                                  home_rules::resolveReviewDeck(rowsByGoal.value(goal.id), index), std::move(recs), preview, host);
        connect(card, &GoalCard::reviewRequested, this, &HomeScreen::reviewDeck);
        connect(card, &GoalCard::removeRequested, this, [this](const StudyGoal& g) { detach(deleteGoal(g), "delete goal"); });
        connect(card, &GoalCard::getRequested, this,
                [this](const StudyGoal& g, const DeckSummary& deck) { detach(getBrowseRecommendation(g, deck), "get recommended deck"); });
        connect(card, &GoalCard::generateRequested, this, [this](const StudyGoal& g, const TopicAdvisorSuggestion& suggestion) {
            detach(queueRecommendation(g, suggestion), "queue suggested topic");
        });
        m_reviews->addWidget(card);
        m_reviews->addSpacing(16);
    }
}
