// The administration console frame: the owner gate (also for an owner viewing as a free user),
// the header, the six tabs and the cards of each in order with their header buttons, cards that
// start collapsed and toggle from their header but not from their header button, the width class,
// the entry intervals, and the routines the sections share (whole-number fields, lookup keys,
// generation defaults, preset selection).

#include "auth_test_backend.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "screens/admin/admin_context.h"
#include "services/preset_catalog.h"
#include "wait_task.h"
#include "screens/admin/admin_layout.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/users_reports_section.h"
#include "uikit/tone_label.h"
#include "uikit/animation_controller.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/theme_applier.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>
#include "widgets/animated_entry.h"
#include "test_main.h"
#include <QToolButton>

#include <functional>

namespace {

// Opens an AdminScreen inside a Navigator with no backend configured, then clicks, types and
// paints and reads what the widgets show. The console cases share one path: make a ConsoleFixture,
// sign in, call open(), choose a tab, open cards and let the event loop settle the layout. Signing
// in comes before open() unless the later arrival is what is tested. The remaining cases call
// admin_rules and admin_layout or a single widget directly. The motion override and the applied
// theme belong to the whole process and outlast a case, so the cases about colours or motion set
// them first.
const QString kConsoleUser = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

// The order of the members matters. The clock and timers must exist before the app state made from
// them, and the navigator comes last so that it is destroyed first, while the app state and the
// sign-in backend used by its screen are still there.
struct ConsoleFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    Navigator navigator;

    // 1200 is above the 1100 from which admin_layout::isWide() holds, so there is room for the
    // wide form unless a case resizes the screen.
    ConsoleFixture() : appState(makeTestAppState(dir, clock, timers)) { navigator.resize(1200, 1000); }

    // Call this after signing in when the console should be there at once. The screen is handed to
    // the navigator, so the returned pointer is good only as long as the fixture lives.
    AdminScreen* open() {
        auto* screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, AdminContext::Options{});
        navigator.setRoot(screen);
        navigator.show();
        return screen;
    }
};

// Runs a check at every paint of a widget and keeps what it found wrong.
struct PaintWatch : QObject {
    // Qt drops an event filter when the filter object is destroyed, so a watch declared after the
    // fixture goes away cleanly before the widget does.
    PaintWatch(QWidget* widget, std::function<QString()> check) : m_widget(widget), m_check(std::move(check)) {
        widget->installEventFilter(this);
    }
    // A filter sees the event before the widget does, so the check reads the geometry that is
    // about to be drawn. It returns false so that the paint still takes place.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint) {
            ++paints;
            const QString problem = m_check();
            if (!problem.isEmpty()) problems << problem;
        }
        return false;
    }
    // Tells "nothing wrong" apart from "never painted": an empty problem list proves something
    // only when this is above zero.
    int paints = 0;
    QStringList problems;

private:
    QWidget* m_widget;
    std::function<QString()> m_check;
};

QStringList titles(const QList<AdminSectionCard*>& cards) {
    QStringList out;
    for (auto* card : cards) out << card->title();
    return out;
}

// A missing label and a hidden one both give an empty string, so a caller can test for "no refusal
// shown" with one check. isVisible() needs the ancestors shown too, so this is of use only after
// open().
QString accessText(AdminScreen* screen) {
    auto* label = screen->findChild<ToneLabel*>(QStringLiteral("admin.accessText"));
    return label && label->isVisible() ? label->fullText() : QString();
}

}  // namespace

// A row has three possible outcomes: a number, no number without a failure (blank text), or a
// failure message. In a failure row the value stays empty.
struct IntFieldCase {
    QString text;
    std::optional<qint64> value;
    QString failure;  // empty: no failure
};
Q_DECLARE_METATYPE(IntFieldCase)

struct LookupCase {
    QString path;
    QString topic;
    QString key;
};
Q_DECLARE_METATYPE(LookupCase)

struct DefaultsCase {
    // Given as an aggregate in the rows: three flags, then grid size, batch count and card count
    // as they are stored, before any limit is applied.
    admin_rules::ConfiguredDefaults configured;
    int grid;
    // Batches and cards are double here because the resolved defaults hold them so, and QCOMPARE
    // wants the same type on both sides.
    double batches;
    double cards;
    bool batchMode;
};
Q_DECLARE_METATYPE(DefaultsCase)

class TestAdminConsole final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Applies to the cases from the first on, until a case sets the override itself.
    void initTestCase() { Motion::setReducedOverride(true); }

    void gateRefusesAnyoneButAnOwner_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("undercover");
        QTest::addRow("free user") << QStringLiteral("free") << false;
        QTest::addRow("subscriber") << QStringLiteral("subscriber") << false;
        // The role is still owner here, so a gate that looked at the role alone would let this row
        // in; the second column is what must keep it out.
        QTest::addRow("owner viewing as a free user") << QStringLiteral("owner") << true;
    }
    void gateRefusesAnyoneButAnOwner() {
        QFETCH(QString, role);
        QFETCH(bool, undercover);
        ConsoleFixture f;
        // The sign-in precedes open(), so the screen meets this account as it is built, with no
        // later change to react to.
        f.auth.signInAs(kConsoleUser, QStringLiteral("me@example.com"), role, undercover);
        auto* screen = f.open();
        QCOMPARE(accessText(screen), AdminScreen::kAccessText);
        QVERIFY(!screen->isConsoleShown());
        // Nothing of the console exists, so none of its loads ran.
        QVERIFY(!screen->context());
        QVERIFY(!screen->findChild<AdminSectionCard*>());
    }

    void signedOutSeesTheAccessPanelAndAnOwnerSignInOpensTheConsole() {
        ConsoleFixture f;
        auto* screen = f.open();
        QCOMPARE(accessText(screen), AdminScreen::kAccessText);
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        // The screen was built without the console and has to add it in answer to the sign-in. The
        // check is retried because that answer may need the event loop to run.
        QTRY_VERIFY(screen->isConsoleShown());
        QVERIFY(accessText(screen).isEmpty());
    }

    // Every tab in order, each with its cards, titles and header buttons; all start collapsed.
    void tabsAndCardsInOrder() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        QVERIFY(screen->isConsoleShown());
        QCOMPARE(screen->findChild<ToneLabel*>(QStringLiteral("admin.title"))->fullText(), QStringLiteral("Admin"));
        QCOMPARE(screen->findChild<ToneLabel*>(QStringLiteral("admin.subtitle"))->fullText(),
                 QStringLiteral("Create and curate decks with controlled generation settings."));
        QCOMPARE(screen->tabLabels(), (QStringList{QStringLiteral("Overview"), QStringLiteral("Content Ops"),
                                                   QStringLiteral("Generation"), QStringLiteral("Backend"),
                                                   QStringLiteral("Users"), QStringLiteral("Analytics")}));
        QCOMPARE(screen->selectedTab(), AdminTab::overview);

        struct Expected {
            AdminTab tab;
            QStringList titles;
            QStringList subtitles;
        };
        // The cards of a tab are listed from top to bottom, and each row holds as many subtitles
        // as titles, which the loop below relies on.
        const QList<Expected> expected{
            {AdminTab::overview, {QStringLiteral("Admin AI")}, {QStringLiteral("Draft admin commands with approval.")}},
            {AdminTab::content, {QStringLiteral("Deck catalog")}, {QStringLiteral("Review existing decks before adding new ones.")}},
            {AdminTab::generation, {QStringLiteral("App configuration")},
             {QStringLiteral("Edit models, pricing, and defaults stored in Supabase.")}},
            {AdminTab::backend, {QStringLiteral("Backend controls"), QStringLiteral("Backend queue")},
             {QStringLiteral("Worker routing, autoscaling, and health."), QStringLiteral("Inspect queued and running jobs.")}},
            {AdminTab::users, {QStringLiteral("Users & reports")}, {QStringLiteral("View accounts and review reported decks.")}},
            {AdminTab::analytics, {QStringLiteral("Analytics")}, {QStringLiteral("Usage signals for the selected window.")}},
        };
        for (const auto& e : expected) {
            screen->selectTab(e.tab);
            const auto cards = screen->visibleCards();
            // A mismatch returns from the test here, so past this line there are as many cards as
            // titles and the subtitle index stays in range.
            QCOMPARE(titles(cards), e.titles);
            for (int i = 0; i < cards.size(); ++i) {
                QCOMPARE(cards[i]->subtitle(), e.subtitles[i]);
                QVERIFY(!cards[i]->isExpanded());
                QTRY_VERIFY(cards[i]->isVisible());
            }
            // Cards of the other tabs are not shown.
            for (auto* other : screen->findChildren<AdminSectionCard*>()) {
                if (!cards.contains(other)) QVERIFY(!other->isVisible());
            }
        }

        const QList<std::pair<QString, QString>> buttons{{QStringLiteral("deckCatalog"), QStringLiteral("Refresh deck list")},
                                                         {QStringLiteral("appConfiguration"), QStringLiteral("Reload settings")},
                                                         {QStringLiteral("analytics"), QStringLiteral("Refresh analytics")}};
        for (const auto& [card, tooltip] : buttons) {
            auto* trailing = screen->card(card)->trailing();
            QVERIFY2(trailing, qPrintable(card));
            QCOMPARE(trailing->toolTip(), tooltip);
        }
        // The four cards left over from the list above: together the two lists cover the seven
        // cards of the six tabs, so a header button added or lost on one of them is noticed.
        for (const auto* card : {"adminAi", "backendControls", "backendQueue", "usersReports"}) {
            QVERIFY(!screen->card(QString::fromLatin1(card))->trailing());
        }
    }

    // The catalogue card holds its sixteen slots in order, each named after its tool.
    void deckCatalogSlotsInOrder() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        auto* body = screen->card(QStringLiteral("deckCatalog"))->body();
        QStringList names;
        // Only direct children are wanted, as a tool may nest widgets of its own. They come in the
        // order in which they were added to the body, and that is the order compared.
        for (auto* child : body->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            // "admin.slot." is 11 characters long, so mid(11) leaves the bare slot name:
            // "admin.slot.topicPolicy" gives "topicPolicy".
            if (child->objectName().startsWith(QStringLiteral("admin.slot."))) names << child->objectName().mid(11);
        }
        const QStringList expected{
            QStringLiteral("deckCatalog"),        QStringLiteral("deckPreviewImages"),    QStringLiteral("categoryCoverImages"),
            QStringLiteral("reviewCovers"),       QStringLiteral("topicCoverageAdvisor"), QStringLiteral("masterLanguageBackfill"),
            QStringLiteral("regenerateLanguageVariants"), QStringLiteral("grammarCoverage"), QStringLiteral("deckAuditResults"),
            QStringLiteral("topicPolicy"),        QStringLiteral("testPolicy"),           QStringLiteral("masterDomainCleanup"),
            QStringLiteral("syncMasterCategories"), QStringLiteral("categoryDomains"),    QStringLiteral("resetDomainCache"),
            QStringLiteral("categoryIntelligence")};
        QCOMPARE(names, expected);
        QVERIFY(admin_layout::slotSpec(AdminSlot::topicCoverageAdvisor).dividerBefore);
        QVERIFY(admin_layout::slotSpec(AdminSlot::categoryIntelligence).dividerBefore);
        QCOMPARE(admin_layout::slotSpec(AdminSlot::grammarCoverage).heading, QStringLiteral("Grammar coverage"));
    }

    void headerTogglesButItsButtonDoesNot() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        screen->selectTab(AdminTab::analytics);
        auto* card = screen->card(QStringLiteral("analytics"));
        QTRY_VERIFY(card->header()->isVisible());
        // The point (20, 10) lies near the header's left end, so the click lands on the header
        // itself. The same click a second time has to close the card again.
        QTest::mouseClick(card->header(), Qt::LeftButton, {}, QPoint(20, 10));
        QVERIFY(card->isExpanded());
        QVERIFY(card->body()->isVisible());
        QTest::mouseClick(card->header(), Qt::LeftButton, {}, QPoint(20, 10));
        QVERIFY(!card->isExpanded());
        auto* refresh = qobject_cast<QToolButton*>(card->trailing());
        // The button may be disabled at this point, and the click has to be one that it takes. The
        // card was just closed, so a click that leaked through to the header would show as an
        // opened card.
        refresh->setEnabled(true);
        QTest::mouseClick(refresh, Qt::LeftButton);
        QVERIFY(!card->isExpanded());
        // The chevron is a button inside the header too, but unlike the trailing one it has to
        // toggle the card, and once only: a toggle by both chevron and header would leave it
        // closed.
        auto* expand = card->findChild<QToolButton*>(QStringLiteral("admin.cardExpand"));
        QTest::mouseClick(expand, Qt::LeftButton);
        QVERIFY(card->isExpanded());
    }

    // Every text box of the console holds one value: Tab moves the focus on and types nothing.
    void tabLeavesEveryTextBox() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        QStringList checked;
        for (AdminTab tab : {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend,
                             AdminTab::users, AdminTab::analytics}) {
            screen->selectTab(tab);
            // A hidden box can't take the focus, so each card of the tab is opened before its
            // boxes are looked for.
            for (auto* card : screen->visibleCards()) card->setExpanded(true);
            QTest::qWait(20);
            for (auto* box : screen->findChildren<QPlainTextEdit*>()) {
                // Boxes of tabs not shown are found as well, since the search covers the whole
                // screen; they are passed over here and met on their own tab. Read-only and
                // disabled boxes are not for typing.
                if (box->isReadOnly() || !box->isVisible() || !box->isEnabled()) continue;
                box->setFocus(Qt::TabFocusReason);
                QTRY_VERIFY(box->hasFocus());
                const QString before = box->toPlainText();
                QTest::keyClick(box, Qt::Key_Tab);
                // A QPlainTextEdit types a tab character by default and keeps the focus, so both
                // halves are checked: the focus has gone and the text is as before.
                QVERIFY2(!box->hasFocus(), qPrintable(box->objectName()));
                QCOMPARE(box->toPlainText(), before);
                checked << box->objectName();
            }
        }
        // Guards against a loop that found nothing to test: a known box must be among those
        // checked, and at least four in all. The names are printed if the known one is missing.
        QVERIFY2(checked.contains(QStringLiteral("admin.backend.languages")), qPrintable(checked.join(u' ')));
        QVERIFY(checked.size() >= 4);
    }

    // A card's expand chevron reached with Tab shows the application's focus ring.
    void expandChevronShowsItsFocusRing() {
        ThemeApplier::apply(AppTheme::light());
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        QVERIFY(QTest::qWaitForWindowExposed(&f.navigator));
        auto* expand = screen->card(QStringLiteral("adminAi"))->findChild<QToolButton*>(QStringLiteral("admin.cardExpand"));
        QVERIFY(expand);
        QTRY_VERIFY(expand->isVisible());
        // Counts pixels whose red, green and blue each differ from the light theme's teal by less
        // than 24. The margin takes in edge pixels that antialiasing has blended a little.
        const auto tealPixels = [](const QImage& image) {
            const QColor teal = AppTheme::light().palette().teal;
            int count = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - teal.red()) < 24 && std::abs(c.green() - teal.green()) < 24 &&
                        std::abs(c.blue() - teal.blue()) < 24) {
                        ++count;
                    }
                }
            }
            return count;
        };
        // A widget has keyboard focus only in the active window, so hasFocus() below can't become
        // true until this has worked.
        f.navigator.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        // Puts the focus elsewhere first, so that the picture taken next is without the ring.
        screen->setFocus(Qt::OtherFocusReason);
        const int unfocused = tealPixels(expand->grab().toImage());
        expand->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(expand->hasFocus());
        QTest::qWait(20);
        const int focused = tealPixels(expand->grab().toImage());
        // Teal that belongs to the chevron itself is in both counts and cancels out; more than 20
        // extra pixels must come from the focus. With 5 before, 25 would fail and 26 pass.
        QVERIFY2(focused > unfocused + 20, qPrintable(QStringLiteral("%1 -> %2").arg(unfocused).arg(focused)));
        QTest::keyClick(expand, Qt::Key_Space);
        QVERIFY(screen->card(QStringLiteral("adminAi"))->isExpanded());
    }

    // The tab strip is reached with Tab; Right and Left choose the neighbouring tab, and the focus
    // ring goes round the chosen one.
    void tabStripTakesTheKeyboard() {
        ThemeApplier::apply(AppTheme::light());
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        QVERIFY(QTest::qWaitForWindowExposed(&f.navigator));
        f.navigator.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        auto* strip = screen->findChild<AdminTabStrip*>(QStringLiteral("admin.tabs"));
        QVERIFY(strip);
        // Starts from the screen itself so that the strip has to be reached by Tab, and the
        // picture for comparison shows it without focus.
        screen->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(!strip->hasFocus());
        const QImage unfocused = strip->grab().toImage();
        // The focus widget is asked for again at each press, because each Tab moves it. Six
        // presses are the limit, so a strip that can't be reached fails the next check and does
        // not loop for ever.
        for (int i = 0; i < 6 && !strip->hasFocus(); ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(strip->hasFocus());
        // Arriving by Tab must not change the tab. The picture differing from the earlier one is
        // the sign that the focus is drawn.
        QCOMPARE(screen->selectedTab(), AdminTab::overview);
        QVERIFY(strip->grab().toImage() != unfocused);
        QTest::keyClick(strip, Qt::Key_Right);
        QCOMPARE(screen->selectedTab(), AdminTab::content);
        QCOMPARE(strip->selectedIndex(), 1);
        // End and Home go straight to the last and first tab. From analytics, Left gives users,
        // its neighbour, which also shows that the extra Right did not wrap round or move an index
        // past the end.
        QTest::keyClick(strip, Qt::Key_End);
        QCOMPARE(screen->selectedTab(), AdminTab::analytics);
        QTest::keyClick(strip, Qt::Key_Right);  // past the last tab: stays
        QCOMPARE(screen->selectedTab(), AdminTab::analytics);
        QTest::keyClick(strip, Qt::Key_Left);
        QCOMPARE(screen->selectedTab(), AdminTab::users);
        QTest::keyClick(strip, Qt::Key_Home);
        QCOMPARE(screen->selectedTab(), AdminTab::overview);
    }

    // Cards opened before a theme change follow it: no style sheet under the console keeps a colour
    // of the theme it was built in, on any widget shown as each tab is shown and scrolled through
    // (what is out of sight at a switch takes the theme when it is shown).
    void builtCardsFollowAThemeChange() {
        ThemeApplier::apply(AppTheme::light());
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        // Visits each tab with its cards open while the light theme is on, so that their style
        // sheets are written with light colours before the first switch.
        for (AdminTab tab : {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend,
                             AdminTab::users, AdminTab::analytics}) {
            screen->selectTab(tab);
            for (auto* card : screen->visibleCards()) card->setExpanded(true);
            QTest::qWait(20);
        }
        auto* users = qobject_cast<UsersReportsSection*>(screen->section(AdminSlot::usersReports));
        QVERIFY(users);
        // No backend delivers rows here, so one user and one report are put in by hand; otherwise
        // the styled rows of these lists would not be part of the check.
        AdminUserSummary learner;
        learner.id = QStringLiteral("u1");
        learner.email = QStringLiteral("learner@example.com");
        learner.role = QStringLiteral("free");
        users->applyUsers({learner});
        DeckReportEntry report;
        report.deckId = QStringLiteral("deck-1");
        report.reason = QStringLiteral("Wrong translation");
        users->applyReports({report});
        // The colours of one palette that the other has not, as a style sheet writes them.
        const auto onlyIn = [](const AppPalette& mine, const AppPalette& other) {
            QStringList out;
            // Pointers to members let the same list of tones be read from either palette.
            const auto tones = {&AppPalette::ink, &AppPalette::teal, &AppPalette::coral, &AppPalette::canvas,
                                &AppPalette::line, &AppPalette::gold, &AppPalette::surface};
            for (auto slot : tones) {
                const QColor c = mine.*slot;
                bool shared = false;
                // Each colour is compared with all listed tones of the other palette, not just the
                // one of the same name: a colour found in both themes says nothing about which one
                // a sheet was written for.
                for (auto o : tones) shared = shared || (other.*o).rgb() == c.rgb();
                if (shared) continue;
                // A sheet may spell a colour in two ways, so each gives two marks. Red 16, green
                // 32, blue 48 gives "102030", the name without its #, and "rgba(16,32,48,", which
                // stops before the alpha so that any opacity matches.
                out << c.name(QColor::HexRgb).mid(1) << QStringLiteral("rgba(%1,%2,%3,").arg(c.red()).arg(c.green()).arg(c.blue());
            }
            return out;
        };
        const auto stale = [&](const AppPalette& old, const AppPalette& now) {
            QStringList found;
            const QStringList marks = onlyIn(old, now);
            for (auto* w : screen->findChildren<QWidget*>()) {
                // Hidden widgets may still hold the old theme, which they give up when shown, so
                // they don't count as stale.
                if (!w->isVisible()) continue;
                // Lower case on this side matches the marks, as QColor::name() writes its hex
                // digits in lower case.
                const QString sheet = w->styleSheet().toLower();
                for (const QString& mark : marks) {
                    if (sheet.contains(mark)) found << w->objectName() + QLatin1Char(':') + mark;
                }
            }
            return found;
        };
        // A check of the method before any switch: with the light theme on, no dark mark may be
        // found. The next line makes sure that there are sheets to search, as empty ones would
        // pass whatever happened.
        QVERIFY(stale(AppPalette::dark(), AppPalette::light()).isEmpty());
        QVERIFY(!screen->findChild<QWidget*>(QStringLiteral("admin.backend.settings"))->styleSheet().isEmpty());
        // Isn't the same as one call of stale(): isVisible() is true for a widget that is merely
        // scrolled out of view, so each page has to be brought into sight before its sheets can be
        // judged.
        const auto staleShown = [&](const AppPalette& old, const AppPalette& now) {
            QStringList found;
            QScrollBar* bar = screen->findChild<QScrollArea*>(QStringLiteral("admin.console"))->verticalScrollBar();
            for (AdminTab tab : {AdminTab::overview, AdminTab::content, AdminTab::generation, AdminTab::backend,
                                 AdminTab::users, AdminTab::analytics}) {
                screen->selectTab(tab);
                bar->setValue(0);
                QCoreApplication::processEvents();
                // The maximum is read anew in each round, as the page may change height while it
                // is shown. setValue() stops at the maximum, which ends the loop; the events in
                // between let newly shown widgets update.
                while (bar->value() < bar->maximum()) {
                    bar->setValue(bar->value() + bar->pageStep());
                    QCoreApplication::processEvents();
                }
                found << stale(old, now);
            }
            return found;
        };
        ThemeApplier::apply(AppTheme::dark());
        const QStringList afterDark = staleShown(AppPalette::light(), AppPalette::dark());
        QVERIFY2(afterDark.isEmpty(), qPrintable(afterDark.join(u' ')));
        // The way back is tested too, with the palettes swapped, so sheets rewritten for the dark
        // theme must be rewritten once more.
        ThemeApplier::apply(AppTheme::light());
        const QStringList afterLight = staleShown(AppPalette::dark(), AppPalette::light());
        QVERIFY2(afterLight.isEmpty(), qPrintable(afterLight.join(u' ')));
    }

    // A card opened in the same turn as its tab is shown takes its full height: the subtitle
    // under the title and the body below them, as when it is opened later. The height is there
    // before anything is drawn: a frame painted at once (and every frame after) shows the card
    // opened, never squeezed into its closed height while the new height climbs through the
    // layouts above it.
    void cardOpenedWithItsTabTakesItsFullHeight_data() {
        // The tab travels as an int and is cast back to AdminTab in the test, which spares the
        // enum a metatype declaration.
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("openFirst");
        // With this set the tab has already been laid out once with its card closed; without it,
        // showing the tab and opening the card meet in the same turn.
        QTest::addColumn<bool>("tabShownBefore");
        QTest::addRow("users, tab then card") << int(AdminTab::users) << QStringLiteral("usersReports") << false << false;
        QTest::addRow("users, card then tab") << int(AdminTab::users) << QStringLiteral("usersReports") << true << false;
        QTest::addRow("users, tab shown before") << int(AdminTab::users) << QStringLiteral("usersReports") << false << true;
        QTest::addRow("deck catalog, tab then card") << int(AdminTab::content) << QStringLiteral("deckCatalog") << false << false;
        QTest::addRow("deck catalog, card then tab") << int(AdminTab::content) << QStringLiteral("deckCatalog") << true << false;
        QTest::addRow("deck catalog, tab shown before") << int(AdminTab::content) << QStringLiteral("deckCatalog") << false << true;
    }
    void cardOpenedWithItsTabTakesItsFullHeight() {
        QFETCH(int, tab);
        QFETCH(QString, card);
        QFETCH(bool, openFirst);
        QFETCH(bool, tabShownBefore);
        // Motion is on for this case, against the setting of initTestCase(), so the heights are
        // checked as they are when cards open with animation.
        Motion::setReducedOverride(false);
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        QVERIFY(screen->card(card));
        // The console's entrance has run: the card is drawn as itself, not through its fade.
        auto* entry = qobject_cast<AnimatedEntry*>(screen->card(card)->parentWidget());
        QVERIFY(entry);
        QTRY_COMPARE(entry->currentProgress(), 1.0);
        if (tabShownBefore) {
            screen->selectTab(AdminTab(tab));
            QTest::qWait(50);
        }
        AdminSectionCard* opened = screen->card(card);
        // What each paint of the card finds wrong with it.
        const auto squeezed = [opened]() -> QString {
            auto* title = opened->findChild<QWidget*>(QStringLiteral("admin.cardTitle"));
            auto* subtitle = opened->findChild<QWidget*>(QStringLiteral("admin.cardSubtitle"));
            // Both edges are mapped into the card's coordinates, as the labels may have different
            // parents. A title that ends at 40 with a subtitle at 36 is reported; a subtitle at 40
            // just touches it and passes.
            const int titleBottom = title->mapTo(opened, QPoint(0, title->height())).y();
            const int subtitleTop = subtitle->mapTo(opened, QPoint(0, 0)).y();
            if (subtitleTop < titleBottom) return QStringLiteral("card %1 high: subtitle at %2, title down to %3").arg(opened->height()).arg(subtitleTop).arg(titleBottom);
            QWidget* body = opened->body();
            if (body->height() < body->minimumSizeHint().height())
                return QStringLiteral("card %1 high: body %2 high, needs %3").arg(opened->height()).arg(body->height()).arg(body->minimumSizeHint().height());
            if (body->mapTo(opened, QPoint(0, body->height())).y() > opened->height()) return QStringLiteral("card %1 high: body past its end").arg(opened->height());
            return {};
        };
        // Installed after the entrance and before the card is opened, so the frames of the opening
        // are all seen and none of the earlier ones are.
        PaintWatch watch(opened, squeezed);
        if (openFirst) opened->setExpanded(true);
        screen->selectTab(AdminTab(tab));
        if (!openFirst) opened->setExpanded(true);
        // repaint() draws at once without going back to the event loop, so layout work still
        // waiting there has not been done. This is the frame that would show a card whose height
        // lags behind.
        opened->repaint();  // a frame drawn now
        QTRY_VERIFY(opened->isVisible() && opened->body()->isVisible());
        QTest::qWait(50);
        // Without at least one paint the empty problem list below would prove nothing.
        QVERIFY(watch.paints > 0);
        QVERIFY2(watch.problems.isEmpty(), qPrintable(watch.problems.join(QStringLiteral("; "))));
        // The same test once more on the geometry at rest, in case the last change of layout came
        // without a paint.
        const QString settled = squeezed();
        QVERIFY2(settled.isEmpty(), qPrintable(settled));
    }

    void growingCardMakesItsPageTaller() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        screen->selectTab(AdminTab::analytics);
        auto* card = screen->card(QStringLiteral("analytics"));
        card->setExpanded(true);
        auto* column = screen->findChild<QScrollArea*>(QStringLiteral("admin.console"));
        QVERIFY(column);
        QTRY_VERIFY(card->isVisible());
        QCoreApplication::processEvents();
        // Taken with the card already open and the events processed, so the growth measured below
        // comes from the added content and not from the opening.
        const int before = column->widget()->height();
        // Content that arrives after the first layout, as a load's results do: a wrapping text
        // that grows and a hidden block that is shown.
        auto* tall = new QWidget(card->body());
        tall->setFixedHeight(2400);
        tall->setVisible(false);
        auto* text = new QLabel(card->body());
        text->setWordWrap(true);
        card->content()->addWidget(text);
        card->content()->addWidget(tall);
        // Lets the layout run once with an empty label and a hidden block, so that the change
        // which follows has to be picked up by a layout that has already settled.
        QTest::qWait(50);
        text->setText(QString(QStringLiteral("word ")).repeated(2000));
        tall->setVisible(true);
        QTRY_VERIFY(tall->height() == 2400);
        // The block alone adds 2400, so a page that grew by less than 2000 did not follow its
        // content. The margin leaves room for spacing that may shift.
        QTRY_VERIFY(column->widget()->height() > before + 2000);
        // Height alone is not enough: the lower edge of the block, in the page's coordinates, has
        // to lie within the page, or its end would be cut off.
        QTRY_VERIFY(tall->mapTo(column->widget(), QPoint(0, tall->height())).y() <= column->widget()->height());
        // The page scrolls to the new content's end.
        QTRY_VERIFY(column->verticalScrollBar()->maximum() >= column->widget()->height() - column->viewport()->height());
    }

    void widthThresholdAndBackendAbsence() {
        ConsoleFixture f;
        f.auth.signInAs(kConsoleUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        auto* screen = f.open();
        // The limit belongs to the wide side: 1100 is wide and 1099 is not. The context has to
        // follow the screen's resize at once, as no events are processed in between.
        screen->resize(1100, 800);
        QVERIFY(screen->context()->isWide());
        screen->resize(1099, 800);
        QVERIFY(!screen->context()->isWide());
        // Without a configured backend the console still opens on Overview with no services.
        QVERIFY(!screen->context()->hasBackend());
        QVERIFY(!screen->context()->deckService());
        QVERIFY(!screen->context()->useBackendGeneration());
        QCOMPARE(screen->selectedTab(), AdminTab::overview);
    }

    // QCOMPARE allows a tiny relative error between doubles, so a sum such as 0.02 + 0.30 may
    // stand for 0.32. Against 0.0 only an exact zero passes.
    void entryIntervals() {
        QCOMPARE(admin_layout::headerInterval().end, 0.30);
        QCOMPARE(admin_layout::tabStripInterval().start, 0.02);
        QCOMPARE(admin_layout::tabStripInterval().end, 0.32);
        QCOMPARE(admin_layout::cardInterval(0).start, 0.0);
        QCOMPARE(admin_layout::cardInterval(1).end, 0.34);
        QVERIFY(admin_layout::isWide(1100));
        QVERIFY(!admin_layout::isWide(1099));
    }

    void pillBarSegments() {
        ActionPillBar bar;
        int pressed = 0;
        // The second item has its flag set and no callback, so the click on it also shows that an
        // empty function is not called.
        bar.setItems({{QStringLiteral("Assess"), QStringLiteral("refresh"), false, [&] { ++pressed; }},
                      {QStringLiteral("Suggest"), QStringLiteral("refresh"), true, nullptr}});
        bar.resize(400, 44);
        bar.show();
        QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.segmentRect(1).center());
        QCOMPARE(pressed, 0);
        QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.segmentRect(0).center());
        QCOMPARE(pressed, 1);
        // Two items share the width of 400 with no gap between them, 200 each.
        QCOMPARE(bar.segmentRect(0).width(), 200);
        QCOMPARE(bar.height(), 44);
    }

    void readIntField_data() {
        QTest::addColumn<IntFieldCase>("c");
        QTest::addRow("blanks around a number") << IntFieldCase{QStringLiteral("  42 "), 42, {}};
        QTest::addRow("empty text") << IntFieldCase{QString(), std::nullopt, {}};
        QTest::addRow("blank text") << IntFieldCase{QStringLiteral("   "), std::nullopt, {}};
        QTest::addRow("negative") << IntFieldCase{QStringLiteral("-7"), -7, {}};
        // A fraction is refused, not rounded, and the message starts with the field's label, here
        // "Limit". Blank text, in contrast, means "not set" and raises nothing.
        QTest::addRow("a fraction") << IntFieldCase{QStringLiteral("4.5"), std::nullopt, QStringLiteral("Limit must be a whole number.")};
        QTest::addRow("words") << IntFieldCase{QStringLiteral("ten"), std::nullopt, QStringLiteral("Limit must be a whole number.")};
    }
    void readIntField() {
        QFETCH(IntFieldCase, c);
        try {
            QCOMPARE(admin_rules::readIntField(c.text, QStringLiteral("Limit")), c.value);
            // Reached only when nothing was thrown, so a row that expects a failure fails here. In
            // the other direction, an unexpected exception brings a message that can't equal the
            // row's empty failure.
            QVERIFY(c.failure.isEmpty());
        } catch (const AdminFormatError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), c.failure);
        }
    }

    void buildLookupKey_data() {
        QTest::addColumn<LookupCase>("c");
        // Path and topic are trimmed and put in lower case, then joined with "::". Without a path
        // the key is the topic alone, with no separator in front.
        QTest::addRow("path and topic with blanks") << LookupCase{QStringLiteral("Languages > French"), QStringLiteral(" Food "),
                                                                  QStringLiteral("languages > french::food")};
        QTest::addRow("empty path") << LookupCase{QString(), QStringLiteral("Food"), QStringLiteral("food")};
        // The arrow counts as a separator and "language learning" is turned into Languages before
        // the lower case is applied, so different spellings of one path lead to the same key.
        QTest::addRow("path normalised first") << LookupCase{QStringLiteral("language learning -> spanish"), QStringLiteral("Verbs"),
                                                             QStringLiteral("languages > spanish::verbs")};
    }
    void buildLookupKey() {
        QFETCH(LookupCase, c);
        QCOMPARE(admin_rules::buildLookupKey(c.path, c.topic), c.key);
    }

    void generationDefaults_data() {
        QTest::addColumn<DefaultsCase>("c");
        QTest::addRow("within range") << DefaultsCase{{true, true, true, 5, 3, 12}, 5, 3.0, 12.0, true};
        // The lower limits: grid 1 becomes 2, and 0 batches and 0 cards become 1 each. The next
        // row shows the upper ones, 12 to 10, 11 to 10 and 40 to 25.
        QTest::addRow("grid 1 and cards 0 rise") << DefaultsCase{{true, true, false, 1, 0, 0}, 2, 1.0, 1.0, false};
        QTest::addRow("grid 12 and cards 40 fall") << DefaultsCase{{true, true, false, 12, 11, 40}, 10, 10.0, 25.0, false};
        // Same flags as the first row but for the first one, and that alone turns batch mode off
        // although it is asked for. The numbers are resolved as usual.
        QTest::addRow("batch mode needs images") << DefaultsCase{{false, true, true, 5, 1, 12}, 5, 1.0, 12.0, false};
    }
    void generationDefaults() {
        QFETCH(DefaultsCase, c);
        const auto d = admin_rules::resolveGenerationDefaults(c.configured);
        QCOMPARE(d.batchGridSize, c.grid);
        QCOMPARE(d.batchCount, c.batches);
        QCOMPARE(d.cardCount, c.cards);
        QCOMPARE(d.batchImageMode, c.batchMode);
    }

    // The console's preset and style are resolved when the catalogue reports a list, not when
    // the console is made: until then both are none (a run then takes the first preset and its
    // first style).
    void presetSelectionWaitsForTheCatalogue() {
        // The catalogue is one instance for the whole process, so it starts fresh here. The guard
        // below resets it again on every way out, including the early return of a failed check.
        PresetCatalog::resetInstance();
        auto fresh = qScopeGuard([] { PresetCatalog::resetInstance(); });
        testsupport::waitTask(PresetCatalog::instance().ensureLoaded());
        // With presets already loaded, an empty selection in the new context can't be put down to
        // an empty catalogue.
        QVERIFY(!PresetCatalog::instance().current().isEmpty());
        ConsoleFixture f;
        AdminContext context(&f.auth.auth(), f.appState.get(), nullptr, {});
        QCOMPARE(context.presetSelection(), admin_rules::PresetSelection{});
        // The catalogue reports its list (a refresh that read the backend's presets does so).
        emit const_cast<Observable<QList<DeckPreset>>&>(PresetCatalog::instance().presets()).changed();
        const DeckPreset first = PresetCatalog::instance().current().first();
        // Passing only the first preset is enough for the expected value, since an empty selection
        // resolves to the first preset of whatever list is given.
        QCOMPARE(context.presetSelection(), admin_rules::resolvePresetSelection({first}, {}));
    }

    void presetSelection() {
        auto preset = [](const QString& id, QStringList styles, std::optional<QString> def) {
            DeckPreset p;
            p.id = id;
            for (const auto& s : styles) {
                DeckPresetStyle style;
                style.id = s;
                p.styles << style;
            }
            p.defaultStyleId = def;
            return p;
        };
        // In preset a the default is the second style, so taking the default can be told apart
        // from taking the first. Preset b has no default, which leaves its first style as the
        // fallback.
        const QList<DeckPreset> list{preset(QStringLiteral("a"), {QStringLiteral("s1"), QStringLiteral("s2")}, QStringLiteral("s2")),
                                     preset(QStringLiteral("b"), {QStringLiteral("t1")}, std::nullopt)};
        using S = admin_rules::PresetSelection;
        // Unknown or no preset: the first preset with its default style.
        QCOMPARE(admin_rules::resolvePresetSelection(list, S{}), (S{QStringLiteral("a"), QStringLiteral("s2")}));
        // t1 does exist, but in preset b. Once the choice has fallen back to a, the style is
        // looked up in a alone and becomes its default, s2.
        QCOMPARE(admin_rules::resolvePresetSelection(list, S{QStringLiteral("gone"), QStringLiteral("t1")}),
                 (S{QStringLiteral("a"), QStringLiteral("s2")}));
        // A style the preset lacks: its default, else its first style.
        QCOMPARE(admin_rules::resolvePresetSelection(list, S{QStringLiteral("b"), QStringLiteral("s1")}),
                 (S{QStringLiteral("b"), QStringLiteral("t1")}));
        // No style stays no style; an empty list keeps everything.
        QCOMPARE(admin_rules::resolvePresetSelection(list, S{QStringLiteral("b"), std::nullopt}), (S{QStringLiteral("b"), std::nullopt}));
        // With no presets there is nothing to check the choice against, so even unknown ids are
        // kept and a selection survives a list that has not arrived.
        QCOMPARE(admin_rules::resolvePresetSelection({}, S{QStringLiteral("x"), QStringLiteral("y")}),
                 (S{QStringLiteral("x"), QStringLiteral("y")}));
    }
};

TIVORN_TEST_MAIN(TestAdminConsole)
#include "test_admin_console.moc"
