// The grammar coverage and category cover sections inside the console: their guards without a
// backend, and their screenshots.

#include "admin_console_fixture.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/category_covers_section.h"
#include "screens/admin/grammar_coverage_section.h"
#include "theme/typefaces.h"
#include "uikit/navigator.h"
#include "uikit/snackbar_host.h"
#include "uikit/theme_applier.h"

#include <QDir>
#include <QTest>
#include "test_main.h"

namespace {

struct Fixture : OwnerConsole {
    explicit Fixture(QSize size = QSize(1200, 1000)) : OwnerConsole(size) {
        screen->selectTab(AdminTab::content);
        screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
    }

    CategoryCoversSection* covers() { return qobject_cast<CategoryCoversSection*>(screen->section(AdminSlot::deckPreviewImages)); }
    GrammarCoverageSection* grammar() { return qobject_cast<GrammarCoverageSection*>(screen->section(AdminSlot::grammarCoverage)); }
    QStringList snacks() { return SnackbarHost::of(screen)->shownMessages(); }
};

}  // namespace

class TestAdminMediaSections : public QObject {
    Q_OBJECT

private slots:
    void guardsWithoutBackend() {
        Fixture f;
        QVERIFY(f.covers());
        QVERIFY(f.grammar());
        detach(f.covers()->backfillPreviews());
        detach(f.covers()->backfillCovers());
        detach(f.covers()->loadReview());
        detach(f.grammar()->saveEntry());
        detach(f.grammar()->loadEntries(true));
        // One message shows at a time; the others wait behind it.
        QTRY_COMPARE(f.snacks(), QStringList{QStringLiteral("Connect Supabase to generate previews.")});
        auto* host = SnackbarHost::of(f.screen);
        QCOMPARE(host->pendingCount(), 3);
        // Stop without a run does nothing and says nothing.
        f.covers()->cancelCoverBackfill();
        QCOMPARE(f.covers()->coverRun().cancelRequested, false);
        QCOMPARE(host->pendingCount(), 3);
    }

    // Saves both sections, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = qEnvironmentVariable("TIVORN_SCREENSHOT_DIR");
        if (dir.isEmpty()) QSKIP("TIVORN_SCREENSHOT_DIR is not set");
        QDir().mkpath(dir);
        Typefaces::ensureLoaded();
        for (const bool dark : {false, true}) {
            ThemeApplier::apply(dark ? AppTheme::dark() : AppTheme::light());
            const QString tone = dark ? QStringLiteral("dark") : QStringLiteral("light");
            for (const bool wide : {false, true}) {
                const QString form = wide ? QStringLiteral("wide") : QStringLiteral("compact");
                Fixture f(wide ? QSize(1280, 900) : QSize(420, 900));
                QTest::qWait(50);
                QVERIFY(f.covers()->grab().save(dir + QStringLiteral("/admin_covers_empty_%1_%2.png").arg(form, tone)));
                QVERIFY(f.grammar()->grab().save(dir + QStringLiteral("/admin_grammar_empty_%1_%2.png").arg(form, tone)));
            }
        }
        ThemeApplier::apply(AppTheme::light());
    }
};

TIVORN_TEST_MAIN(TestAdminMediaSections)
#include "test_admin_media_sections.moc"
