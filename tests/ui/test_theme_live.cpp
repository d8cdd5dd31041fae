// A theme switch on screens that are already built: every text the screen shows takes the colours it
// would have had if the screen had been built in the new theme, and stays readable, over several
// switches there and back. The switch goes through the ThemeController and the applier, as the
// settings screen's switch does, and is checked once its cross-fade has ended.

#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "browse_fake_backend.h"
#include "test_app_state.h"
#include "screens/account_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/studio/studio_services.h"
#include "screens/browse/browse_screen.h"
#include "screens/browse/deck_tile_grid.h"
#include "screens/home/home_backend.h"
#include "screens/home/home_screen.h"
#include "screens/library/library_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/sign_in_screen.h"
#include "screens/studio/studio_screen.h"
#include "shell/how_to_use_screen.h"
#include "state/app_settings.h"
#include "theme/theme_controller.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/theme_applier.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolTip>
#include <QTest>
#include "test_main.h"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

const QString kLiveThemeUser = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

// WCAG 2 relative luminance and contrast ratio.
double luminance(QRgb c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour with alpha laid over an opaque ground.
QRgb over(const QColor& ink, QRgb ground) {
    const double a = ink.alphaF();
    const auto mix = [a](int fg, int bg) { return int(std::lround(fg * a + bg * (1 - a))); };
    return qRgb(mix(ink.red(), qRed(ground)), mix(ink.green(), qGreen(ground)), mix(ink.blue(), qBlue(ground)));
}

// The text a widget shows as text (not as a picture), or none.
QString shownText(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->pixmap().isNull() ? l->text() : QString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* e = qobject_cast<QTextEdit*>(w)) return e->toPlainText();
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return {};
}

// One shown text: its colour as drawn over its ground, and the ground.
struct TextInk {
    QRgb ink = 0;      // the widget's text colour laid over the ground
    QRgb ground = 0;   // the colour most of the widget's visible box shows in the window
    bool checked = true;  // held to the contrast floor: enabled, and not a button (whose fill the theme sets)
};

// Where a widget sits: the class and name of it and each ancestor up to the window, and its text.
QString placeOf(QWidget* w, QWidget* window) {
    QStringList parts;
    for (QWidget* p = w; p && p != window; p = p->parentWidget()) {
        parts.prepend(QString::fromLatin1(p->metaObject()->className()) + (p->objectName().isEmpty() ? QString() : QLatin1Char('#') + p->objectName()));
    }
    return parts.join(u'/') + QStringLiteral(" \"") + shownText(w).left(40) + u'"';
}

// The colour covering most of `box` in `image`, the text's own colour left out.
QRgb groundOf(const QImage& image, const QRect& box, QRgb text) {
    QHash<QRgb, int> counts;
    const QRect r = box.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            if ((line[x] | 0xFF000000u) != text) ++counts[line[x] | 0xFF000000u];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return best;
}

// Every text the window shows, by place (a place met twice numbered by its order).
QMap<QString, TextInk> inksOf(QWidget* window) {
    QCoreApplication::processEvents();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QMap<QString, TextInk> out;
    QHash<QString, int> seen;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || shownText(w).trimmed().isEmpty()) continue;
        const QRect visible = w->visibleRegion().boundingRect();
        if (visible.width() < 4 || visible.height() < 4) continue;
        const QRect box(w->mapTo(window, visible.topLeft()), visible.size());
        if (!box.intersects(window->rect())) continue;
        TextInk ink;
        const QColor text = w->palette().color(w->foregroundRole());
        ink.ground = groundOf(image, box, text.alpha() == 255 ? text.rgb() | 0xFF000000u : 0);
        ink.ink = over(text, ink.ground);
        ink.checked = w->isEnabled() && !qobject_cast<QAbstractButton*>(w);
        const QString place = placeOf(w, window);
        out.insert(place + QStringLiteral(" #%1").arg(seen[place]++), ink);
    }
    // Button icons are drawn in palette colours too: each the window shows is compared as a picture.
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || b->icon().isNull() || b->visibleRegion().isEmpty()) continue;
        const QImage icon = b->icon().pixmap(b->iconSize()).toImage();
        TextInk picture;
        picture.ink = uint(qHashBits(icon.constBits(), size_t(icon.sizeInBytes())));
        picture.checked = false;
        const QString place = QStringLiteral("icon of ") + placeOf(b, window);
        out.insert(place + QStringLiteral(" #%1").arg(seen[place]++), picture);
    }
    return out;
}

QString describe(QRgb c) { return QColor(c).name(); }

bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 && std::abs(qBlue(a) - qBlue(b)) <= 2;
}

// Differences between the texts of a switched screen and of one built in the theme, and texts
// below 4.5:1. A text the theme itself sets below that (a faint hint, coral on white) is held to
// what the theme gives it, not to the floor: what a switch must not do is make it worse.
QStringList compareInks(const QMap<QString, TextInk>& switched, const QMap<QString, TextInk>& built) {
    QStringList faults;
    for (auto it = switched.cbegin(); it != switched.cend(); ++it) {
        const TextInk& s = it.value();
        const auto b = built.constFind(it.key());
        const bool themeFaint = b != built.cend() && contrast(b->ink, b->ground) < 4.5;
        if (s.checked && !themeFaint && contrast(s.ink, s.ground) < 4.5) {
            faults << QStringLiteral("unreadable %1: %2 on %3 (%4:1)")
                          .arg(it.key(), describe(s.ink), describe(s.ground))
                          .arg(contrast(s.ink, s.ground), 0, 'f', 2);
        }
        if (b == built.cend()) continue;  // shown in one build only (a clock, a random order)
        if (s.ink != b->ink || !near(s.ground, b->ground)) {
            faults << QStringLiteral("differs %1: %2 on %3, built in the theme %4 on %5")
                          .arg(it.key(), describe(s.ink), describe(s.ground), describe(b->ink), describe(b->ground));
        }
    }
    return faults;
}

// Scripted Home answers: two goals with ready decks in their feeds.
class LiveThemeHomeBackend final : public HomeGoalsBackend {
public:
    bool configured() const override { return true; }
    QCoro::Task<QList<StudyGoal>> fetchGoals(QString userId) override {
        QList<StudyGoal> goals;
        for (const auto& [id, text] : {std::pair{"g1", "Speak French"}, std::pair{"g2", "Learn biology"}}) {
            StudyGoal g;
            g.id = QString::fromLatin1(id);
            g.userId = userId;
            g.goalText = QString::fromLatin1(text);
            g.categoryPath = QStringLiteral("Languages > French");
            goals << g;
        }
        co_return goals;
    }
    QCoro::Task<StudyGoal> createGoal(QString, QString, StudyGoalFields) override { throw std::runtime_error("not here"); }
    QCoro::Task<> updateGoalPath(QString, QString) override { co_return; }
    QCoro::Task<> deleteGoal(QString) override { co_return; }
    QCoro::Task<QList<StudyGoalDeck>> fetchGoalDecks(QString) override { co_return QList<StudyGoalDeck>{}; }
    QCoro::Task<BackendSettings> loadSettings() override { co_return BackendSettings{}; }
    QCoro::Task<StudyFeedSyncResult> syncFeed(StudyFeedSyncInput) override {
        StudyFeedSyncResult result;
        for (const QString& goal : {QStringLiteral("g1"), QStringLiteral("g2")}) {
            for (int i = 0; i < 3; ++i) {
                DeckSummary d;
                d.deckId = QStringLiteral("%1-deck-%2").arg(goal).arg(i);
                d.topic = QStringLiteral("Ready deck %1").arg(i + 1);
                d.cardCount = 12;
                result.recommendations[goal] << d;
            }
        }
        co_return result;
    }
    QCoro::Task<QList<DeckSummary>> fetchCategoryDecks(QString, qint64, qint64) override { co_return QList<DeckSummary>{}; }
    QCoro::Task<QList<DeckSummary>> searchPublicDecks(QString, qint64) override { co_return QList<DeckSummary>{}; }
    QCoro::Task<DeckDraft> fetchDeck(QString) override { throw std::runtime_error("not here"); }
    QCoro::Task<> upsertGoalDecks(QList<StudyGoalDeck>) override { co_return; }
    QCoro::Task<TopicAdvisorResult> suggestGoalTopics(QStringList, QString, StudyGoalType) override { co_return TopicAdvisorResult{}; }
    QCoro::Task<std::optional<QString>> queueGoalTopic(bool, AppState*, StudyGoal, bool, StudyLanguagePair, std::optional<qint64>,
                                                       QString, QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QByteArray>> loadPreview(DeckSummary) override { co_return std::nullopt; }
};

// One screen in a window of its own, with whatever it needs kept alive beside it.
struct LiveScreen {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    AppSettings settings;
    ThemeController ownTheme;
    std::shared_ptr<FakeBrowseBackend> browse = std::make_shared<FakeBrowseBackend>();
    std::unique_ptr<OwnerConsole> console;
    Navigator navigator;

    QWidget* window() { return console ? static_cast<QWidget*>(&console->navigator) : &navigator; }
    ~LiveScreen() { browse->abandonOpenRequests(); }
};

const QString kLiveThemeGoal = QStringLiteral("Languages > French > Vocabulary");

// Opens the goal on Browse and answers its first page with `count` decks (a page short of full:
// the last one).
void openGoalDecks(LiveScreen& s, BrowseScreen* screen, int count) {
    screen->handleGoalTap(browseScreenGoal(kLiveThemeGoal, count));
    screen->flushRefresh();
    QList<DeckSummary> decks;
    for (int i = 0; i < count; ++i) {
        DeckSummary d;
        d.deckId = QStringLiteral("deck-%1").arg(i);
        d.topic = QStringLiteral("French vocabulary %1").arg(i + 1);
        d.cardCount = 20;
        d.visibility = DeckVisibility::Public;
        decks << d;
    }
    s.browse->deckPages.last().pending->answer(decks);
    (void)QTest::qWaitFor([screen] { return !screen->isLoadingDecks(); }, 5000);
    screen->flushRefresh();
}

// Builds the screen `name` in the theme in force and lets it settle.
std::unique_ptr<LiveScreen> buildScreen(const QString& name) {
    auto s = std::make_unique<LiveScreen>();
    s->auth.signInAs(kLiveThemeUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
    s->navigator.resize(1200, 900);
    if (name.startsWith(QStringLiteral("console."))) {
        s->console = std::make_unique<OwnerConsole>(QSize(1200, 1400));
        const QStringList tabs{"overview", "content", "generation", "backend", "users", "analytics"};
        s->console->screen->selectTab(AdminTab(tabs.indexOf(name.mid(8))));
        for (AdminSectionCard* card : s->console->screen->visibleCards()) card->setExpanded(true);
    } else if (name == QStringLiteral("settings")) {
        auto* screen = new SettingsScreen(&s->auth.auth(), &s->settings, &s->ownTheme, s->appState.get());
        s->navigator.setRoot(screen);
        screen->flushRefresh();
    } else if (name == QStringLiteral("account")) {
        s->navigator.setRoot(new QWidget);
        auto* page = new AccountScreen(&s->auth.auth(), s->appState.get());
        s->navigator.push(page);
        page->flushRefresh();
    } else if (name == QStringLiteral("home")) {
        auto* screen = new HomeScreen(&s->auth.auth(), s->appState.get(), [](HomeDestination) {}, std::make_shared<LiveThemeHomeBackend>());
        s->navigator.setRoot(screen);
        s->navigator.show();
        (void)QTest::qWaitFor([screen] { screen->flushRefresh(); return !screen->isLoadingGoals() && !screen->isSyncing(); }, 5000);
    } else if (name.startsWith(QStringLiteral("browse"))) {
        auto* screen = new BrowseScreen(&s->auth.auth(), s->appState.get(), nullptr, s->browse);
        s->navigator.setRoot(screen);
        s->navigator.show();
        screen->flushRefresh();
        s->browse->goalPages.last().pending->answer({browseScreenGoal(kLiveThemeGoal, 6), browseScreenGoal(QStringLiteral("Study > Science > Biology"), 4)});
        (void)QTest::qWaitFor([screen] { return !screen->isLoadingCategories(); }, 5000);
        if (name == QStringLiteral("browse.decks")) openGoalDecks(*s, screen, 6);
    } else if (name == QStringLiteral("tabs")) {
        // Two of the shell's tabs: Browse in front with a goal's decks, more than the window
        // shows, and Settings behind it.
        auto* tabs = new QStackedWidget;
        tabs->setObjectName(QStringLiteral("tabs"));
        auto* screen = new BrowseScreen(&s->auth.auth(), s->appState.get(), nullptr, s->browse);
        auto* settings = new SettingsScreen(&s->auth.auth(), &s->settings, &s->ownTheme, s->appState.get());
        tabs->addWidget(screen);
        tabs->addWidget(settings);
        s->navigator.setRoot(tabs);
        s->navigator.show();
        settings->flushRefresh();
        screen->flushRefresh();
        s->browse->goalPages.last().pending->answer({browseScreenGoal(kLiveThemeGoal, 20)});
        (void)QTest::qWaitFor([screen] { return !screen->isLoadingCategories(); }, 5000);
        openGoalDecks(*s, screen, 20);
    } else if (name == QStringLiteral("library")) {
        auto* screen = new LibraryScreen(&s->auth.auth(), s->appState.get());
        s->navigator.setRoot(screen);
    } else if (name == QStringLiteral("studio")) {
        s->navigator.setRoot(new StudioScreen(&s->auth.auth(), s->appState.get(), nullptr, StudioServices::make(&s->auth.client())));
    } else if (name == QStringLiteral("howto")) {
        s->navigator.setRoot(new HowToUseScreen(HowToFlow::builtIn(), 0));
    } else if (name == QStringLiteral("signin")) {
        s->navigator.setRoot(new AuthScreen(&s->auth.auth(), false));
    }
    s->window()->show();
    if (!QTest::qWaitForWindowExposed(s->window())) qWarning("%s: window not exposed", qPrintable(name));
    QCoreApplication::processEvents();
    return s;
}

}  // namespace

class TestThemeLive final : public QObject {
    Q_OBJECT

    ThemeController m_controller;
    std::unique_ptr<ThemeApplier> m_applier;

    // Switches the way the settings screen does and waits for the cross-fade to end.
    bool switchTo(bool dark) {
        m_controller.setMode(dark ? ThemeMode::dark : ThemeMode::light);
        return QTest::qWaitFor([this] { return !m_applier->isAnimating(); }, 5000) && m_applier->isDark() == dark;
    }

private Q_SLOTS:
    void initTestCase() {
        Motion::setReducedOverride(true);  // entrances at rest; the theme's cross-fade still runs
        m_applier = std::make_unique<ThemeApplier>(&m_controller);
    }
    void init() { QVERIFY(switchTo(false)); }

    // Built light, switched to dark and back three times (once while hidden): after each switch
    // every shown text and button icon has the colours it has on the same screen built in that
    // theme, and each text a contrast of at least 4.5:1 against what it is drawn on.
    void switchedScreenMatchesOneBuiltInTheTheme_data() {
        QTest::addColumn<QString>("screen");
        for (const char* name : {"settings", "account", "home", "browse", "browse.decks", "library", "studio", "howto", "signin",
                                 "console.overview", "console.content", "console.generation", "console.backend", "console.users",
                                 "console.analytics"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }
    void switchedScreenMatchesOneBuiltInTheTheme() {
        QFETCH(QString, screen);
        QMap<QString, TextInk> builtIn[2];
        for (const bool dark : {false, true}) {
            QVERIFY(switchTo(dark));
            auto fresh = buildScreen(screen);
            builtIn[dark] = inksOf(fresh->window());
            QVERIFY2(builtIn[dark].size() >= 3, qPrintable(QString::number(builtIn[dark].size())));
        }
        QVERIFY(switchTo(false));
        auto live = buildScreen(screen);
        for (int cycle = 0; cycle < 3; ++cycle) {
            for (const bool dark : {true, false}) {
                // The second time round the screen is out of sight while the theme changes, as a
                // tab behind another is.
                if (cycle == 1) live->window()->hide();
                QVERIFY(switchTo(dark));
                if (cycle == 1) {
                    live->window()->show();
                    QVERIFY(QTest::qWaitForWindowExposed(live->window()));
                }
                const QStringList faults = compareInks(inksOf(live->window()), builtIn[dark]);
                QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("cycle %1, %2: %3 faults\n")
                                                          .arg(cycle + 1)
                                                          .arg(AppTheme::name(dark))
                                                          .arg(faults.size()) +
                                                      faults.mid(0, 12).join(u'\n')));
            }
        }
    }

    // What a window does not show at a switch takes the theme when it is shown: the last tile of a
    // Browse page scrolled out of view and the Settings tab behind Browse, both brought into sight
    // after the switch (each way), look as they do in the same window built in the theme.
    void widgetsOutOfSightTakeTheThemeWhenShown() {
        const auto tabsOf = [](LiveScreen& s) { return s.window()->findChild<QStackedWidget*>(QStringLiteral("tabs")); };
        const auto scrollToEnd = [](LiveScreen& s) {
            QScrollBar* bar = s.window()->findChild<QScrollArea*>(QStringLiteral("browse.scroll"))->verticalScrollBar();
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
        };
        const auto lastTile = [](LiveScreen& s) {
            auto* screen = s.window()->findChild<BrowseScreen*>();
            return static_cast<QWidget*>(screen->deckGrid()->tileFor(QStringLiteral("deck-19")));
        };
        QMap<QString, TextInk> endOfBrowse[2], settings[2];
        for (const bool dark : {false, true}) {
            QVERIFY(switchTo(dark));
            auto fresh = buildScreen(QStringLiteral("tabs"));
            scrollToEnd(*fresh);
            endOfBrowse[dark] = inksOf(fresh->window());
            tabsOf(*fresh)->setCurrentIndex(1);
            settings[dark] = inksOf(fresh->window());
            QVERIFY(endOfBrowse[dark].size() >= 3 && settings[dark].size() >= 3);
        }
        for (const bool dark : {true, false}) {
            QVERIFY(switchTo(!dark));
            auto live = buildScreen(QStringLiteral("tabs"));
            QVERIFY(lastTile(*live) && lastTile(*live)->visibleRegion().isEmpty());
            QVERIFY(switchTo(dark));
            scrollToEnd(*live);
            QVERIFY(!lastTile(*live)->visibleRegion().isEmpty());
            QStringList faults = compareInks(inksOf(live->window()), endOfBrowse[dark]);
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("Browse scrolled to its end, %1: ").arg(AppTheme::name(dark)) +
                                                  faults.mid(0, 12).join(u'\n')));
            tabsOf(*live)->setCurrentIndex(1);
            faults = compareInks(inksOf(live->window()), settings[dark]);
            QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("Settings brought to the front, %1: ").arg(AppTheme::name(dark)) +
                                                  faults.mid(0, 12).join(u'\n')));
        }
    }

    // A tool tip shown before a switch is styled in the theme switched to: it carries the theme tag
    // and draws the sheet's colours, padding and rounded corners.
    void toolTipFollowsTheSwitch() {
        QWidget window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QToolTip::showText(window.mapToGlobal(QPoint(20, 20)), QStringLiteral("Tip text"), &window);
        QWidget* tip = nullptr;
        QTRY_VERIFY((tip = [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->inherits("QTipLabel") && w->isVisible()) return w;
            }
            return static_cast<QWidget*>(nullptr);
        }()));
        for (const bool dark : {true, false, true}) {
            QVERIFY(switchTo(dark));
            const AppPalette pal = dark ? AppPalette::dark() : AppPalette::light();
            QCOMPARE(tip->property(AppTheme::kThemeProperty).toString(), AppTheme::name(dark));
            QCOMPARE(tip->palette().color(QPalette::WindowText).rgb(), pal.surface.rgb());
            // Drawn without the window's own fill: the sheet's rounded panel in ink, the corners left
            // clear, and the text inside 10 px by 6 px of padding.
            QImage image(tip->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            tip->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            QCOMPARE(image.pixelColor(image.width() / 2, 1).rgb(), pal.ink.rgb());
            QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
            auto* label = qobject_cast<QLabel*>(tip);
            QVERIFY(label);
            const QRect inside = label->contentsRect();
            QVERIFY2(inside.left() >= 10 && inside.top() >= 6 && tip->width() - inside.right() - 1 >= 10,
                     qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6").arg(inside.x()).arg(inside.y()).arg(inside.width())
                                    .arg(inside.height()).arg(tip->width()).arg(tip->height())));
        }
        QToolTip::hideText();
    }
};

TIVORN_TEST_MAIN(TestThemeLive)
#include "test_theme_live.moc"
