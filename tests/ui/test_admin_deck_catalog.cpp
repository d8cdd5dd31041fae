// The deck catalogue block of the console over scripted catalogue answers: the load at start
// (sorted list, lookup keys, count line, tree with its counts), the search and the box texts, a
// failed load keeping the list, the console without a backend, deleting a deck after confirming
// (its local copies go too), a failed delete, and re-filing a deck through the path dialog
// (an unchanged path sends nothing).

#include "auth_test_backend.h"
#include "screenshots.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "models/deck_draft.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/deck_catalog.h"
#include "screens/admin/deck_catalog_rules.h"
#include "screens/admin/deck_catalog_section.h"
#include "uikit/tone_label.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/motion.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"
#include "widgets/category_path_editor.h"

#include <QLineEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"
#include <QApplication>
#include <QLineEdit>
#include <QToolButton>
#include <QTreeWidget>

#include <stdexcept>

namespace {

const QString kDeckCatalogUser = QStringLiteral("5f0c1d2e-8a4b-4c1e-9d2f-3b6a7c8d9e01");

// Only the id, category and topic vary between decks; card count and visibility are fixed. An
// empty `category` stands for an uncategorised deck, which the tree files under "Uncategorized".
DeckSummary deckCatalogSummary(const QString& id, const std::optional<QString>& category, const QString& topic) {
    DeckSummary d;
    d.deckId = id;
    d.category = category;
    d.topic = topic;
    d.cardCount = 12;
    d.visibility = DeckVisibility::Public;
    return d;
}

// Answers the catalogue's calls from memory and records them for the tests. Deleting or re-filing
// a deck here does not touch `decks`, so when the catalogue's list changes after such a call, the
// change was made by the catalogue itself; a reload would bring the old entry back.
class DeckCatalogFakeCatalogBackend final : public DeckCatalogBackend {
public:
    QList<DeckSummary> decks;
    // While one of these holds a text, the matching call throws it, on each attempt, until the
    // test clears it. The tests write the texts with an "Exception: " prefix to check that it is
    // dropped before the message is shown.
    std::optional<QString> fetchFailure, deleteFailure, updateFailure;
    // Null lets deletes finish at once. When set, `deleteDeck` stays suspended until the test
    // resolves the promise, which gives the test time to look at the state in between.
    std::shared_ptr<Promise<bool>> deleteGate;
    QList<std::pair<DeckRemoteFilter, qint64>> fetches;
    QStringList deleted;
    QList<std::pair<QString, QString>> updated;

    QCoro::Task<QList<DeckSummary>> fetchSummaries(DeckRemoteFilter filter, qint64 offset) override {
        // Recorded before the failure check, so a fetch that fails still counts as a request.
        fetches.append({filter, offset});
        if (fetchFailure) throw std::runtime_error(fetchFailure->toStdString());
        // `mid` returns what is left from the offset, so the last page may be short, and an offset
        // at the end of the list gives an empty page.
        co_return decks.mid(offset, DeckCatalog::kPageSize);
    }
    QCoro::Task<> deleteDeck(QString deckId) override {
        // The local copy of the pointer keeps the promise alive while the coroutine waits, even if
        // the test replaces `deleteGate` meanwhile.
        if (auto gate = deleteGate) co_await gate->future();
        if (deleteFailure) throw std::runtime_error(deleteFailure->toStdString());
        // Reached only when the delete succeeded, so `deleted` holds no failed attempts.
        deleted << deckId;
    }
    QCoro::Task<> updateCategory(QString categoryPath, QString deckId) override {
        if (updateFailure) throw std::runtime_error(updateFailure->toStdString());
        // Both values are strings, so mind the order: the path comes first and the deck id second,
        // as in the parameters.
        updated.append({categoryPath, deckId});
        co_return;
    }
};

// Built to exercise sorting and grouping: d2 spells its path in other letter case than d5 but
// belongs to the same node, d1 sits directly in French beside the Verbs node, d3 is alone in its
// branch, and d4 has no category. The tests rely on the sorted order d4, d1, d5, d2, d3 when they
// pick decks by index.
QList<DeckSummary> sampleDecks() {
    return {deckCatalogSummary(QStringLiteral("d1"), QStringLiteral("Languages > French"), QStringLiteral("Food")),
            deckCatalogSummary(QStringLiteral("d2"), QStringLiteral("languages > french > Verbs"), QStringLiteral("Present tense")),
            deckCatalogSummary(QStringLiteral("d3"), QStringLiteral("Science > Biology"), QStringLiteral("Cells")),
            deckCatalogSummary(QStringLiteral("d4"), std::nullopt, QStringLiteral("Loose ends")),
            deckCatalogSummary(QStringLiteral("d5"), QStringLiteral("Languages > French > Verbs"), QStringLiteral("Avoir"))};
}

// Sets up a signed-in owner and a console showing the open catalogue block. Member order matters:
// the timers take the clock's address and the app state is made from the folder, clock and timers,
// so those come first. The navigator comes after the app state and the sign-in, so it is destroyed
// before them, while the objects its screen was given still exist.
struct DeckCatalogFixture {
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState;
    AuthTestBackend auth;
    Navigator navigator;
    std::shared_ptr<DeckCatalogFakeCatalogBackend> backend = std::make_shared<DeckCatalogFakeCatalogBackend>();
    // Plain pointer to the screen handed to the navigator as its root; the fixture itself never
    // deletes it.
    AdminScreen* screen = nullptr;

    explicit DeckCatalogFixture(bool withBackend = true, QSize size = QSize(1200, 1000)) : appState(makeTestAppState(dir, clock, timers)) {
        navigator.resize(size);
        // Must be filled before the screen is made, because the load at start reads this list.
        backend->decks = sampleDecks();
        auth.signInAs(kDeckCatalogUser, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        // Left unset when the test asks for a console without a backend; the options then carry
        // none.
        if (withBackend) options.catalogBackend = backend;
        screen = new AdminScreen(&auth.auth(), appState.get(), nullptr, options);
        navigator.setRoot(screen);
        navigator.show();
        // The tree's rows are made when the catalogue is on show, so the tab is chosen and the
        // card opened before a test looks for them.
        screen->selectTab(AdminTab::content);
        screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
    }

    DeckCatalog& catalog() { return screen->context()->catalog(); }
    DeckCatalogSection* section() { return qobject_cast<DeckCatalogSection*>(screen->section(AdminSlot::deckCatalog)); }
    QStringList snacks() { return SnackbarHost::of(screen)->shownMessages(); }
    // Meant to be polled with `QTRY_VERIFY`. Each try first flushes the section's pending refresh
    // and then asks whether a load is still running, so a test can read the tree and count line
    // straight afterwards.
    bool settled() {
        section()->flushRefresh();
        return !catalog().isLoading();
    }
};

QStringList deckCatalogIds(const QList<DeckSummary>& decks) {
    QStringList out;
    for (const auto& d : decks) out << d.deckId;
    return out;
}

// Gives each top-level category as "name=count", for example "Languages=3", so that order, names
// and counts are compared in one go. Call it only once the top-level rows exist, because the row
// widget and its two labels are used without a null check.
QStringList topLevelNames(QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* w = tree->itemWidget(tree->topLevelItem(i), 0);
        out << w->findChild<ToneLabel*>(QStringLiteral("admin.catalog.nodeName"))->fullText() + QLatin1Char('=') +
                   w->findChild<QLabel*>(QStringLiteral("admin.catalog.nodeCount"))->text();
    }
    return out;
}

// Searches depth first, testing the item's own row before its children. An item without a row
// widget is skipped, but its children are still searched; null means the deck has no row in this
// branch.
QWidget* findRow(QTreeWidget* tree, QTreeWidgetItem* item, const QString& deckId) {
    if (auto* w = tree->itemWidget(item, 0); w && w->property("deckId").toString() == deckId) return w;
    for (int i = 0; i < item->childCount(); ++i) {
        if (auto* found = findRow(tree, item->child(i), deckId)) return found;
    }
    return nullptr;
}

// The row the tree shows now (rows of earlier rebuilds may not be deleted yet).
QWidget* deckRow(QTreeWidget* tree, const QString& deckId) {
    // Goes through the tree's items rather than its child widgets, since only the items lead to
    // the current rows.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (auto* found = findRow(tree, tree->topLevelItem(i), deckId)) return found;
    }
    return nullptr;
}

// Labels under `root` that would draw their text as markup: every label showing "<" that is not
// set to plain text.
QStringList labelsReadingMarkup(QWidget* root) {
    QStringList out;
    for (auto* label : root->findChildren<QLabel*>()) {
        // A QLabel left on its default format guesses from the text whether it is rich text, so
        // anything but an explicit plain-text setting is reported here.
        if (label->text().contains(QLatin1Char('<')) && label->textFormat() != Qt::PlainText) {
            out << label->objectName() + QLatin1Char('=') + label->text();
        }
    }
    return out;
}

}  // namespace

// Each test builds its own fixture, so tests share no catalogue, backend or app state. What does
// outlast a test is the static confirm seam, which is reset before each one, and the
// reduced-motion override, which is set once for the whole run.
class TestAdminDeckCatalog final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Motion::setReducedOverride(true); }
    // Clears recorded questions and scripted answers; otherwise the counts of `requests()` in one
    // test would include those of an earlier one.
    void init() { ConfirmSeam::reset(); }

    void loadsAtStartIntoASortedTree() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        QCOMPARE(f.backend->fetches.size(), 1);
        QCOMPARE(f.backend->fetches[0].first, DeckRemoteFilter::Public);
        QCOMPARE(f.backend->fetches[0].second, 0);
        // Uncategorised first, then by category and topic ignoring case.
        QCOMPARE(deckCatalogIds(f.catalog().decks()), (QStringList{QStringLiteral("d4"), QStringLiteral("d1"), QStringLiteral("d5"),
                                                                   QStringLiteral("d2"), QStringLiteral("d3")}));
        // A lookup key is the path and topic in lower case joined by "::", or the topic alone for
        // a deck without a category: d2 gives the first key here and d4 the second.
        QVERIFY(f.catalog().lookup().contains(QStringLiteral("languages > french > verbs::present tense")));
        QVERIFY(f.catalog().lookup().contains(QStringLiteral("loose ends")));
        QCOMPARE(f.section()->countText(), QStringLiteral("5 decks loaded"));
        // Counts cover the whole subtree: Languages has no decks directly in it, but d1, d2 and d5
        // lie below it. Uncategorized comes last in the tree although its deck comes first in the
        // sorted list.
        QCOMPARE(topLevelNames(f.section()->tree()),
                 (QStringList{QStringLiteral("Languages=3"), QStringLiteral("Science=1"), QStringLiteral("Uncategorized=1")}));
        // The category node's children come before its own decks.
        auto* languages = f.section()->tree()->topLevelItem(0);
        auto* french = languages->child(0);
        // French holds two entries: one Verbs node for both d2 and d5, whose paths differ only in
        // letter case, and the row of d1.
        QCOMPARE(french->childCount(), 2);
        QVERIFY(f.section()->tree()->itemWidget(french->child(0), 0)->objectName() == QStringLiteral("admin.catalog.node"));
        QCOMPARE(f.section()->tree()->itemWidget(french->child(1), 0)->property("deckId").toString(), QStringLiteral("d1"));
        // The refresh button reloads.
        auto* refresh = qobject_cast<QToolButton*>(f.screen->card(QStringLiteral("deckCatalog"))->trailing());
        QVERIFY(refresh->isEnabled());
        refresh->click();
        QTRY_COMPARE(f.backend->fetches.size(), 2);
    }

    // A click on a category's name opens it and a second click closes it again; a deck row has
    // nothing to open.
    void clickOnACategoryHeaderTogglesIt() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        QTreeWidget* tree = f.section()->tree();
        auto* languages = tree->topLevelItem(0);
        QVERIFY(!languages->isExpanded());
        // Clicks the name label inside the row widget, not the tree item, as a user would. A
        // failing `QVERIFY` in here returns only from the lambda; the failure is recorded but the
        // test body goes on.
        auto clickName = [tree](QTreeWidgetItem* item) {
            auto* name = tree->itemWidget(item, 0)->findChild<QWidget*>(QStringLiteral("admin.catalog.nodeName"));
            QVERIFY(name && name->isVisible());
            QTest::mouseClick(name, Qt::LeftButton);
        };
        clickName(languages);
        QVERIFY(languages->isExpanded());
        auto* french = languages->child(0);
        clickName(french);
        QVERIFY(french->isExpanded());
        // The open categories survive a rebuild of the tree.
        f.screen->findChild<QLineEdit*>(QStringLiteral("admin.catalog.search"))->setText(QStringLiteral("fren"));
        f.section()->flushRefresh();
        // The items are taken from the tree again, since pointers held from before the rebuild may
        // no longer be valid.
        QVERIFY(tree->topLevelItem(0)->isExpanded());
        QVERIFY(tree->topLevelItem(0)->child(0)->isExpanded());
        clickName(tree->topLevelItem(0));
        QVERIFY(!tree->topLevelItem(0)->isExpanded());
    }

    // The tree is worked from the keyboard: after the search field Tab reaches each shown
    // category, Space (or Right) opens it, and the rows under it offer their edit and delete
    // buttons in the order the tree shows them.
    void treeRowsAreReachedWithTheKeyboard() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        // Keyboard focus is only given inside an active window, so the focus checks below depend
        // on this wait.
        f.navigator.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTreeWidget* tree = f.section()->tree();
        auto* languages = tree->topLevelItem(0);
        auto* search = f.screen->findChild<QLineEdit*>(QStringLiteral("admin.catalog.search"));
        search->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(search->hasFocus());
        // Sends Tab to whatever has the focus and returns what has it afterwards. Each call moves
        // one stop further, so the order of the checks below is part of the test and none can be
        // left out or moved.
        const auto tab = [] {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            return QApplication::focusWidget();
        };
        QCOMPARE(tab(), tree->itemWidget(languages, 0));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(languages->isExpanded());
        auto* french = languages->child(0);
        QCOMPARE(tab(), tree->itemWidget(french, 0));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QVERIFY(french->isExpanded());
        // Tab skips hidden widgets, so the newly opened row has to be visible before the next
        // step.
        QTRY_VERIFY(tree->itemWidget(french->child(1), 0)->isVisible());
        QCOMPARE(tab(), tree->itemWidget(french->child(0), 0));  // "Verbs", still closed
        QWidget* row = tree->itemWidget(french->child(1), 0);
        QCOMPARE(row->property("deckId").toString(), QStringLiteral("d1"));
        // The deck row itself is not a stop: from the closed Verbs node Tab goes straight to the
        // edit button of d1.
        QCOMPARE(tab(), row->findChild<QToolButton*>(QStringLiteral("admin.catalog.edit")));
        QCOMPARE(tab(), row->findChild<QToolButton*>(QStringLiteral("admin.catalog.delete")));
        // The next stop is the next shown category; Left closes it again.
        QCOMPARE(tab(), tree->itemWidget(tree->topLevelItem(1), 0));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QVERIFY(tree->topLevelItem(1)->isExpanded());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
        QVERIFY(!tree->topLevelItem(1)->isExpanded());
    }

    // A load that lands while the catalogue's tab is not chosen leaves the tree's rows for later:
    // choosing the tab makes them, as a load on the shown tab does.
    void rowsAreMadeWhenTheCatalogueIsShown() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        QTreeWidget* tree = f.section()->tree();
        // The tab is left before the load starts, so the load finishes while the catalogue is
        // hidden.
        f.screen->selectTab(AdminTab::overview);
        f.backend->decks.append(deckCatalogSummary(QStringLiteral("d6"), QStringLiteral("Science > Physics"), QStringLiteral("Waves")));
        detach(f.catalog().load());
        QTRY_VERIFY(f.settled());
        // `settled()` has flushed the section by now, so the row is missing because the tree is
        // hidden, not because a refresh is still pending.
        QVERIFY(!deckRow(tree, QStringLiteral("d6")));
        f.screen->selectTab(AdminTab::content);
        // Nothing is flushed or awaited after choosing the tab: the count line and rows must be
        // ready as soon as `selectTab` returns.
        QCOMPARE(f.section()->countText(), QStringLiteral("6 decks loaded"));
        QVERIFY(deckRow(tree, QStringLiteral("d6")));
        QCOMPARE(topLevelNames(tree), (QStringList{QStringLiteral("Languages=3"), QStringLiteral("Science=2"),
                                                   QStringLiteral("Uncategorized=1")}));
    }

    void searchFiltersTheTreeNotTheCount() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        auto* search = f.screen->findChild<QLineEdit*>(QStringLiteral("admin.catalog.search"));
        QCOMPARE(search->placeholderText(), QStringLiteral("Type to filter"));
        // Upper case on purpose, as the search ignores case. The text matches the French path of
        // d1, d2 and d5, so Science and Uncategorized disappear while the count line still speaks
        // of all five loaded decks.
        search->setText(QStringLiteral("FREN"));
        f.section()->flushRefresh();
        QCOMPARE(topLevelNames(f.section()->tree()), QStringList{QStringLiteral("Languages=3")});
        QCOMPARE(f.section()->countText(), QStringLiteral("5 decks loaded"));
        search->setText(QStringLiteral("nothing like it"));
        f.section()->flushRefresh();
        QCOMPARE(f.section()->placeholderText(), QStringLiteral("No decks match this search."));
    }

    void failedLoadKeepsTheList() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        f.backend->fetchFailure = QStringLiteral("Exception: Request timed out.");
        detach(f.catalog().load());
        // Waits for the error itself first; `settled()` then flushes the section, so the error
        // line can be checked.
        QTRY_VERIFY(f.catalog().error().has_value());
        QTRY_VERIFY(f.settled());
        QCOMPARE(*f.catalog().error(), QStringLiteral("Request timed out."));
        QCOMPARE(f.catalog().decks().size(), 5);
        auto* error = f.screen->findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.catalog.error"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->fullText(), QStringLiteral("Request timed out."));
    }

    // Catalogue titles and paths, and the server's error text, are shown as written, never read
    // as markup.
    void catalogueTextIsShownAsWritten() {
        DeckCatalogFixture f;
        const QString topic = QStringLiteral("<img src=\"https://example.test/x.png\">Cells <b>bold</b>");
        const QString category = QStringLiteral("<i>Science</i> > Biology");
        f.backend->decks.append(deckCatalogSummary(QStringLiteral("m1"), category, topic));
        QWidget* card = f.screen->card(QStringLiteral("deckCatalog"));
        detach(f.catalog().load());
        QTRY_VERIFY(f.settled());
        f.section()->tree()->expandAll();
        QTest::qWait(20);
        QWidget* row = deckRow(f.section()->tree(), QStringLiteral("m1"));
        QVERIFY(row);
        QStringList shown;
        // The topic must turn up whole in one label, with its tags as ordinary characters.
        for (auto* label : row->findChildren<QLabel*>()) shown << label->text();
        QVERIFY2(shown.contains(topic), qPrintable(shown.join(u'|')));
        // Checks the whole card rather than the one row, because the category name with its tags
        // is shown on a node of its own.
        QVERIFY2(labelsReadingMarkup(card).isEmpty(), qPrintable(labelsReadingMarkup(card).join(QStringLiteral(" | "))));

        f.backend->fetchFailure = QStringLiteral("Exception: <b>Gateway</b> <img src=\"x\"> down");
        detach(f.catalog().load());
        QTRY_VERIFY(f.catalog().error().has_value());
        QTRY_VERIFY(f.settled());
        QVERIFY2(labelsReadingMarkup(card).isEmpty(), qPrintable(labelsReadingMarkup(card).join(QStringLiteral(" | "))));
        auto* error = f.screen->findChild<QWidget*>(QStringLiteral("admin.catalog.error"));
        const auto* edit = qobject_cast<const QTextEdit*>(error);
        const auto* label = qobject_cast<const QLabel*>(error);
        // Reads the error from whichever widget type shows it. A label not set to plain text
        // yields "<markup>", which can't equal the expected text, so the comparison fails in that
        // case. Only the "Exception: " prefix is gone; the tags stay.
        QCOMPARE(edit ? edit->toPlainText() : label->textFormat() == Qt::PlainText ? label->text() : QStringLiteral("<markup>"),
                 QStringLiteral("<b>Gateway</b> <img src=\"x\"> down"));
    }

    void withoutABackend() {
        DeckCatalogFixture f(false);
        f.section()->flushRefresh();
        QCOMPARE(f.section()->placeholderText(), QStringLiteral("No decks yet."));
        // A missing backend is not reported at start; the error appears only once an action needs
        // the backend.
        QVERIFY(f.catalog().error() == std::nullopt);
        f.screen->card(QStringLiteral("deckCatalog"))->trailing()->setEnabled(true);
        f.section()->headerAction();
        QCOMPARE(f.catalog().error(), std::optional<QString>(QStringLiteral("Supabase is not configured.")));
        detach(f.section()->deleteDeck(deckCatalogSummary(QStringLiteral("x"), std::nullopt, QStringLiteral("X"))));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Supabase is not configured.")));
        // The missing backend is noticed before the question is asked, so the user is not made to
        // confirm a delete that can't be sent.
        QVERIFY(ConfirmSeam::requests().isEmpty());
    }

    void deleteAfterConfirmingRemovesLocalCopies() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        detach(f.appState->loadLocalData());
        QTRY_VERIFY(f.appState->isLoaded());
        DeckDraft draft;
        draft.topic = QStringLiteral("Food");
        // Three local decks are prepared: one uploaded as d1, one uploaded under its own id
        // "other" but naming d1 in the fourth argument, and one with no link to d1. Deleting d1
        // must remove the first two and leave the third.
        const auto mine = f.appState->addGeneratedDeck(draft);
        f.appState->markDeckUploaded(mine, QStringLiteral("d1"), kDeckCatalogUser, std::nullopt, DeckVisibility::Public);
        const auto copy = f.appState->addGeneratedDeck(draft);
        f.appState->markDeckUploaded(copy, QStringLiteral("other"), kDeckCatalogUser, QStringLiteral("d1"), DeckVisibility::Private);
        DeckDraft unrelated;
        unrelated.topic = QStringLiteral("Cells");
        f.appState->addGeneratedDeck(unrelated);
        QCOMPARE(f.appState->decks().size(), 3);

        // Index 1 is d1, since the uncategorised d4 sorts first. It is taken by value because the
        // list loses this entry during the test.
        const DeckSummary food = f.catalog().decks().at(1);
        // Answering no sends nothing.
        ConfirmSeam::setNextAnswer(false);
        detach(f.section()->deleteDeck(food));
        QTRY_COMPARE(ConfirmSeam::requests().size(), 1);
        QCOMPARE(ConfirmSeam::requests().at(0).title, QStringLiteral("Delete deck?"));
        QCOMPARE(ConfirmSeam::requests().at(0).message,
                 QStringLiteral("This permanently deletes \"Languages > French \u2022 Food\" and its cloud assets."));
        QCOMPARE(ConfirmSeam::requests().at(0).confirmLabel, QStringLiteral("Delete"));
        QVERIFY(f.backend->deleted.isEmpty());

        // Holds the delete open so the busy state can be seen: the deck's id in `deletingDeckId()`
        // and the busy mark in its row.
        f.backend->deleteGate = std::make_shared<Promise<bool>>();
        ConfirmSeam::setNextAnswer(true);
        detach(f.section()->deleteDeck(food));
        QTRY_COMPARE(f.catalog().deletingDeckId(), std::optional<QString>(QStringLiteral("d1")));
        f.section()->flushRefresh();
        QVERIFY(deckRow(f.section()->tree(), QStringLiteral("d1"))->findChild<QWidget*>(QStringLiteral("admin.catalog.deckBusy")));
        f.backend->deleteGate->resolve(true);
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Deleted \"Food\".")));
        QCOMPARE(f.backend->deleted, QStringList{QStringLiteral("d1")});
        QVERIFY(!deckCatalogIds(f.catalog().decks()).contains(QStringLiteral("d1")));
        // The lookup has to follow the list, or the deleted deck would still be found under its
        // key.
        QVERIFY(!f.catalog().lookup().contains(QStringLiteral("languages > french::food")));
        QCOMPARE(f.appState->decks().size(), 1);
        QCOMPARE(f.appState->decks().at(0).draft->topic, QStringLiteral("Cells"));
        QVERIFY(!f.catalog().deletingDeckId());
    }

    void failedDeleteKeepsEverything() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        f.backend->deleteFailure = QStringLiteral("Exception: Only the owner can delete this deck.");
        ConfirmSeam::setNextAnswer(true);
        // Index 0 is d4, the uncategorised deck.
        detach(f.section()->deleteDeck(f.catalog().decks().at(0)));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Only the owner can delete this deck.")));
        QCOMPARE(f.catalog().decks().size(), 5);
        // The busy mark ends on failure as well as on success.
        QVERIFY(!f.catalog().deletingDeckId());
    }

    void editCategoryPath() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        const DeckSummary food = f.catalog().decks().at(1);
        // Plays the user for one dialog: waits until it opens, checks its title and that it starts
        // with the deck's present path, types the new path and presses Save. A null `path` would
        // leave the field as it is.
        auto answer = [&](const QString& path) {
            // The dialog still open (an answered one may linger until deleted).
            auto open = [&]() -> Dialog* {
                for (auto* d : f.navigator.findChildren<Dialog*>(QStringLiteral("admin.catalog.editDialog"))) {
                    if (!d->result().isReady()) return d;
                }
                return nullptr;
            };
            Dialog* dialog = nullptr;
            // The assignment inside the condition is intended: the lookup is repeated until a
            // dialog is there, and the pointer found is kept.
            QTRY_VERIFY((dialog = open()));
            QCOMPARE(dialog->title(), QStringLiteral("Edit category path"));
            auto* editor = dialog->findChild<CategoryPathEditor*>(QStringLiteral("admin.catalog.pathEditor"));
            QCOMPARE(editor->path(), QStringLiteral("Languages > French"));
            if (!path.isNull()) editor->pathField()->setText(path);
            for (auto* button : dialog->buttons()) {
                if (button->text() == QStringLiteral("Save")) button->click();
            }
        };
        // An unchanged path (after normalising) sends nothing.
        detach(f.section()->editCategory(food));
        // The arrow, lower case and trailing space normalise to "Languages > French", the path the
        // deck already has.
        answer(QStringLiteral("languages -> french "));
        // There is no event to wait for when nothing is sent, so this gives an unwanted update
        // some time to show up.
        QTest::qWait(20);
        QVERIFY(f.backend->updated.isEmpty());

        detach(f.section()->editCategory(food));
        answer(QStringLiteral("languages > spanish and portuguese"));
        QTRY_VERIFY(f.snacks().contains(QStringLiteral("Updated category path for \"Food\".")));
        QCOMPARE(f.backend->updated.size(), 1);
        // What is sent is the normalised path, not the typed one: words are capitalised and "and"
        // becomes "&".
        QCOMPARE(f.backend->updated[0].first, QStringLiteral("Languages > Spanish & Portuguese"));
        QCOMPARE(f.backend->updated[0].second, QStringLiteral("d1"));
        // The deck is changed in place and the list is not sorted again: by its new path it would
        // come after the two Verbs decks, at index 3 instead of 1.
        QCOMPARE(f.catalog().decks().at(1).category, std::optional<QString>(QStringLiteral("Languages > Spanish & Portuguese")));
        // The old key has to go when the new one is added, or the deck would be found under both
        // paths.
        QVERIFY(!f.catalog().lookup().contains(QStringLiteral("languages > french::food")));
        QVERIFY(f.catalog().lookup().contains(QStringLiteral("languages > spanish & portuguese::food")));
    }

    void runningCatalogDisablesRowButtons() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        f.screen->context()->setCatalogRunActive(true);
        f.section()->flushRefresh();
        // Looked up after the flush, because the refresh may have replaced the rows.
        auto* row = deckRow(f.section()->tree(), QStringLiteral("d3"));
        QVERIFY(!row->findChild<QToolButton*>(QStringLiteral("admin.catalog.edit"))->isEnabled());
        QVERIFY(!row->findChild<QToolButton*>(QStringLiteral("admin.catalog.delete"))->isEnabled());
    }

    void fetchAllPagesUntilAShortPage() {
        DeckCatalogFixture f;
        QTRY_VERIFY(f.settled());
        QList<DeckSummary> many;
        // 400 is chosen as an exact multiple of the page size, so that no page with decks in it is
        // short.
        for (int i = 0; i < 400; ++i) many << deckCatalogSummary(QStringLiteral("m%1").arg(i), std::nullopt, QStringLiteral("T%1").arg(i));
        f.backend->decks = many;
        // Drops the record of the load at start, so the count below covers `fetchAll` alone.
        f.backend->fetches.clear();
        std::optional<QList<DeckSummary>> all;
        // The coroutine reads its captures through the lambda object, so the lambda must be a
        // named local that lives until the task ends; calling a temporary one would leave the
        // coroutine with dangling captures.
        auto run = [&]() -> QCoro::Task<> { all = co_await f.catalog().fetchAll(DeckRemoteFilter::Public); };
        detach(run());
        QTRY_VERIFY(all.has_value());
        QCOMPARE(all->size(), 400);
        // The offsets run 0, 200, 400. The first two pages are full, so only the third, empty one
        // shows that the list has ended.
        QCOMPARE(f.backend->fetches.size(), 3);
        QCOMPARE(f.backend->fetches[2].second, 400);
    }

    // Saves the console frame and the catalogue block, compact and wide, light and dark, when
    // TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the test passes having done nothing, so ordinary runs write no images.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            DeckCatalogFixture f(true, shot.size(QSize(420, 900), QSize(1280, 900)));
            QTRY_VERIFY(f.settled());
            f.screen->selectTab(AdminTab::overview);
            // Lets pending layout and paint events run before the picture is taken; the same goes
            // for the other short waits here.
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_frame")));
            f.screen->selectTab(AdminTab::backend);
            f.screen->card(QStringLiteral("backendControls"))->setExpanded(true);
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_backend")));
            f.screen->selectTab(AdminTab::content);
            auto* tree = f.section()->tree();
            // Opens Languages, French and Verbs in turn, so the picture shows category nodes and
            // deck rows at several depths.
            tree->topLevelItem(0)->setExpanded(true);
            tree->topLevelItem(0)->child(0)->setExpanded(true);
            tree->topLevelItem(0)->child(0)->child(0)->setExpanded(true);
            f.section()->flushRefresh();
            QTest::qWait(30);
            QVERIFY(shot.save(f.navigator, QStringLiteral("admin_catalog")));
        });
    }
};

TIVORN_TEST_MAIN(TestAdminDeckCatalog)
#include "test_admin_deck_catalog.moc"
