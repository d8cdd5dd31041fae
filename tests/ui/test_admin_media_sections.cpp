// The grammar coverage and category cover sections inside the console: their guards without a
// backend, and their screenshots.

#include "plain_text_checks.h"
#include "admin_console_fixture.h"
#include "auth_test_backend.h"
#include "screenshots.h"
#include "screens/admin/admin_context.h"
#include "services/api_config.h"
#include "screens/admin/admin_screen.h"
#include "screens/admin/admin_widgets.h"
#include "screens/admin/category_cover_rules.h"
#include "screens/admin/category_covers_section.h"
#include "services/category_cover_service.h"
#include "services/local_image_cache.h"
#include "screens/admin/grammar_coverage_section.h"
#include "uikit/bottom_sheet.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/navigator.h"
#include "uikit/page.h"
#include "uikit/snackbar_host.h"

#include "fake_timers.h"
#include "test_app_state.h"
#include "wait_task.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include "test_main.h"

namespace {

// Checks two admin console sections by what they show, what they send and what they leave in
// storage. MediaSectionsFixture opens both inside the whole console, for the guards, the results
// sheet and the screenshots. CoversReview puts the covers section alone on a page over a fake
// server that answers for the tables, the image generation and the storage. Its load() sets
// standing replies; a test then queues one-off replies in the order an action asks for them, and
// compares states(), buttons() and the recorded requests. ApiConfig, ConfirmSeam and
// CategoryCoverService are shared by the whole process, so tests that set them also reset them.
struct MediaSectionsFixture : OwnerConsole {
    explicit MediaSectionsFixture(QSize size = QSize(1200, 1000)) : OwnerConsole(size) {
        screen->selectTab(AdminTab::content);
        screen->card(QStringLiteral("deckCatalog"))->setExpanded(true);
    }

    // Null when the slot holds no section of this type, which guardsWithoutBackend checks before
    // it calls anything on the result.
    CategoryCoversSection* covers() { return qobject_cast<CategoryCoversSection*>(screen->section(AdminSlot::deckPreviewImages)); }
    GrammarCoverageSection* grammar() { return qobject_cast<GrammarCoverageSection*>(screen->section(AdminSlot::grammarCoverage)); }
    QStringList snacks() { return SnackbarHost::of(screen)->shownMessages(); }
};


// The covers section over the scripted backend, as its own page: the catalogue holds one deck
// in "Travel > Food" (review rows "travel" and "travel > food"), and the images bucket is the
// fake's object store.
struct CoversReview {
    static inline const QString kCovers = QStringLiteral("/rest/v1/category_covers");
    static inline const QString kCandidates = QStringLiteral("/rest/v1/category_cover_candidates");

    // The order of these members matters, because they are destroyed from the bottom up: the
    // timers point at the clock, the cache lives in the temporary folder, and the context points
    // at the auth backend and the app state. Each must stay below what it uses.
    QTemporaryDir dir;
    FakeClock clock;
    FakeTimers timers{&clock};
    std::unique_ptr<AppState> appState = makeTestAppState(dir, clock, timers);
    AuthTestBackend auth;
    // A reference into auth, so it must be declared after it.
    FakeProviderServer& server = auth.server();
    // The folder is new for each fixture, so no picture is cached from an earlier test and the
    // rows have to fetch theirs from the server.
    LocalImageCache cache{dir.filePath(QStringLiteral("images"))};
    std::unique_ptr<AdminContext> context;
    QWidget host;
    CategoryCoversSection* section = nullptr;

    CoversReview() {
        // Supabase and OpenAI both point at the one fake server, so table, storage and image
        // generation requests land in a single record and can be scripted side by side by path.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")},
                              {QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-test")},
                              {QStringLiteral("OPENAI_BASE_URL"), server.baseUrl()}});
        auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        // The service is a process-wide instance that may still hold an earlier fixture's state.
        // It is reset first, then given pointers to this fixture's client and cache, which is why
        // the destructor has to reset it again before those members go.
        CategoryCoverService::resetInstance();
        CategoryCoverService::instance().setClient(&auth.client());
        CategoryCoverService::instance().setImageCache(&cache);
        AdminContext::Options options;
        options.backend = &auth.client();
        context = std::make_unique<AdminContext>(&auth.auth(), appState.get(), nullptr, options);
        Page::mark(&host);
        context->setHost(&host);
        server.serveStorage();
        // No shared decks: the catalogue's categories come from the one deck below alone, which
        // keeps the review at exactly two rows.
        server.serve(QStringLiteral("/rest/v1/deck_shares"), AuthTestBackend::jsonReply(Json::array()));
        server.serve(QStringLiteral("/rest/v1/decks"),
                     AuthTestBackend::jsonReply(Json::array({Json{{"id", "d1"}, {"topic", "Food words"}, {"category", "Travel > Food"},
                                                                  {"visibility", "public"}}})));
        section = new CategoryCoversSection(*context, &host);
        auto* v = new QVBoxLayout(&host);
        v->addWidget(section);
        // A fixed size and a shown host give the rows a real layout, which press() needs for its
        // mouse clicks.
        host.resize(900, 900);
        host.show();
    }
    ~CoversReview() {
        // The section goes first, while the context, the client and the cache it works with still
        // exist. Deleting a child widget also takes it out of its parent, so host does not delete
        // it a second time.
        delete section;
        CategoryCoverService::resetInstance();
        ApiConfig::setValues({});
    }

    // Encodes an 8 by 8 picture of one colour. Different colours give different bytes, so a test
    // can tell which picture ended up in the bucket by comparing the stored object with the one it
    // sent.
    static QByteArray png(QColor colour) {
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return bytes;
    }
    static QString candidatePath() { return CategoryCoverService::candidateImagePath(QStringLiteral("travel > food")); }
    static QString coverPath(const QString& key) { return CategoryCoverService::coverImagePath(key); }
    // The fake's object store is keyed by bucket and path together, joined with a slash, while the
    // table rows hold the path alone.
    static QString bucketKey(const QString& path) { return ApiConfig::supabaseImagesBucket() + QLatin1Char('/') + path; }
    // The row as the candidates table would return it. The colour appears only in the prompt:
    // Qt::blue gives "a blue cover", which lets the approval test see that the prompt written to
    // the cover row came from this row.
    static Json candidateRow(QColor colour) {
        return Json{{"category_key", "travel > food"}, {"category_path", "Travel > Food"}, {"display_name", "Travel > Food"},
                    {"image_path", candidatePath()}, {"prompt", QStringLiteral("a %1 cover").arg(colourName(colour))}};
    }
    static Json coverRow(const QString& key) {
        return Json{{"category_key", key}, {"category_path", "Travel > Food"}, {"image_path", coverPath(key)}};
    }
    // Knows the colours used for candidates; whatever is neither blue nor red is named green.
    static QString colourName(QColor colour) {
        return colour == QColor(Qt::blue) ? QStringLiteral("blue") : colour == QColor(Qt::red) ? QStringLiteral("red") : QStringLiteral("green");
    }

    // Loads the review with "travel" approved or not and a green candidate for "travel > food"
    // or none (their pictures in the bucket), and waits for the rows and their pictures.
    void load(bool travelApproved, bool foodCandidate, const QString& prompt = QString()) {
        // The tables answer the list and each row's look-up alike (a look-up reads the one row).
        Json approved = Json::array();
        // Row and picture are added together, so an approved row always has an object in the
        // bucket to fetch.
        if (travelApproved) {
            approved.push_back(coverRow(QStringLiteral("travel")));
            server.putObject(bucketKey(coverPath(QStringLiteral("travel"))), png(Qt::yellow));
        }
        Json pending = Json::array();
        if (foodCandidate) {
            Json candidate = candidateRow(Qt::green);
            // An empty prompt keeps the one from candidateRow(), "a green cover".
            if (!prompt.isEmpty()) candidate["prompt"] = prompt;
            pending.push_back(candidate);
            server.putObject(bucketKey(candidatePath()), png(Qt::green));
        }
        // These are standing replies: they answer whenever nothing is queued for the path. Replies
        // that a test adds with enqueue() are used up before them, one per request.
        server.serve(kCovers, AuthTestBackend::jsonReply(approved));
        server.serve(kCandidates, AuthTestBackend::jsonReply(pending));
        testsupport::waitTask(section->loadReview());
        // The deck's category "Travel > Food" gives two targets, the prefix "travel" and the full
        // path, whatever the two flags say.
        QTRY_COMPARE(section->targets().size(), 2);
        QTest::qWait(200);  // the rows' pictures are fetched meanwhile
        // Widgets dropped with deleteLater() while the rows were being built are removed now,
        // before a test starts to look for rows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Lists the row widgets that are current. Deferred deletions are carried out first, because a
    // replaced row that still waits for its deletion is a child of the section and would be found
    // next to its successor.
    QList<QWidget*> rows() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return section->findChildren<QWidget*>(QStringLiteral("admin.covers.row"));
    }
    // Finds a row by its category key, such as "travel > food". Null when there is none: press()
    // fails on that, buttons() gives an empty list.
    QWidget* row(const QString& key) {
        for (QWidget* r : rows())
            if (r->property("coverKey").toString() == key) return r;
        return nullptr;
    }
    // "key=status" of every row, sorted.
    QStringList states() {
        QStringList out;
        for (QWidget* r : rows()) {
            auto* pill = r->findChild<QLabel*>(QStringLiteral("admin.covers.status"));
            // A row without a status label is still listed, as "key=", so a missing label shows up
            // as a difference in the comparison instead of hiding the row.
            out << r->property("coverKey").toString() + QLatin1Char('=') + (pill ? pill->text() : QString());
        }
        // Sorting makes the result independent of the order in which the widgets are found. A
        // space sorts before "=", so "travel > food=..." comes ahead of "travel=..." in every
        // expected list.
        out.sort();
        return out;
    }
    // The buttons a row offers now (none while it is busy).
    QStringList buttons(const QString& key) {
        QStringList out;
        if (QWidget* r = row(key)) {
            for (auto* b : r->findChildren<QPushButton*>())
                if (b->objectName().startsWith(QStringLiteral("admin.covers.row"))) out << b->text();
        }
        return out;
    }
    // Clicks the button by the text it shows, so a button that is not offered in the row's present
    // state fails the test. The failure macros return from this helper only: the failure is
    // recorded, but the calling test goes on.
    void press(const QString& key, const char* text) {
        QWidget* r = row(key);
        QVERIFY(r);
        for (auto* b : r->findChildren<QPushButton*>()) {
            if (b->text() == QLatin1String(text)) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button ") + QLatin1String(text) + QStringLiteral(" in ") + key));
    }
    QStringList snacks() {
        // No snackbar host found counts the same as a host that has shown nothing.
        auto* host = SnackbarHost::find(section);
        return host ? host->shownMessages() : QStringList();
    }
};

}  // namespace

// Replies queued for a row action, by path, in the order they are asked for.
using RowActionReplies = QList<std::pair<QString, FakeReply>>;
// QTest needs the type registered to use it as a data column. The alias is what makes the macro
// usable here: written out, the type contains a comma, which the preprocessor would take for a
// second argument.
Q_DECLARE_METATYPE(RowActionReplies)

class TestAdminMediaSections : public QObject {
    Q_OBJECT

private slots:
    // Starts five operations without waiting for them, on a console that has no backend, and reads
    // the result from the snackbar queue alone.
    void guardsWithoutBackend() {
        MediaSectionsFixture f;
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
        // The count is taken before the stop call and compared again after it, so a message from
        // that call would show as a higher number.
        QCOMPARE(host->pendingCount(), 3);
        // Stop without a run does nothing and says nothing.
        f.covers()->cancelCoverBackfill();
        QCOMPARE(f.covers()->coverRun().cancelRequested, false);
        QCOMPARE(host->pendingCount(), 3);
    }

    // Excluding a deck topic stores the exclusion, then deletes the deck; when the console was
    // closed while the exclusion was being stored, it stops there and deletes nothing.
    void exclusionStopsWhenTheConsoleCloses_data() {
        QTest::addColumn<bool>("closed");
        QTest::addRow("console still shown: the deck is deleted") << false;
        QTest::addRow("console closed: nothing more is sent") << true;
    }
    // Holds back the answer to the exclusion request, so the section can be deleted exactly while
    // it waits for it. What arrives at the server after the release then decides the case.
    void exclusionStopsWhenTheConsoleCloses() {
        QFETCH(bool, closed);
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), auth.server().baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        const QString overrides = QStringLiteral("/rest/v1/grammar_topic_overrides");
        auth.server().serve(overrides, AuthTestBackend::reply(201, "[]"));
        // The request is still received and recorded; only its answer waits until release().
        auth.server().hold(overrides);
        // On the heap and without a parent, because one of the two cases deletes it in the middle
        // of the run. Each branch below deletes it once.
        auto* section = new GrammarCoverageSection(context);
        GrammarAuditResult result;
        result.deckId = QStringLiteral("deck-7");
        result.language = QStringLiteral("French");
        result.domain = QStringLiteral("Verbs");
        result.topic = QStringLiteral("Past tense");
        ConfirmSeam::reset();
        // The answer to the confirmation is set beforehand, so the exclusion goes ahead without a
        // dialog to click.
        ConfirmSeam::setNextAnswer(true);
        detach(section->excludeTopic(result), "exclusion");
        // The request must have reached the server before the section is deleted; otherwise the
        // section would close before the step under test had begun.
        QTRY_COMPARE(auth.server().requestsTo(overrides).size(), 1);
        // Serves as a count and as an index: with one request recorded, before is 1 and
        // requests().at(1) is the first one sent after the release.
        const int before = auth.server().requestCount();
        if (closed) delete section;
        auth.server().release(overrides);
        if (closed) {
            // That nothing is sent can only be seen by giving it time to happen. The wait runs the
            // event loop, so a continuation that was still alive would get to send its request.
            QTest::qWait(300);
            QCOMPARE(auth.server().requestCount(), before);
        } else {
            QTRY_VERIFY(auth.server().requestCount() > before);
            QVERIFY(auth.server().requests().at(before).path.startsWith(QStringLiteral("/rest/v1/")));
            // The next request has to go to a table other than the overrides, so a repeated
            // exclusion does not pass for the deletion.
            QVERIFY(auth.server().requests().at(before).path != overrides);
            delete section;
        }
        ConfirmSeam::reset();
        ApiConfig::setValues({});
    }

    // The grammar section's handlers against the backend's answers: Save writes the form's entry
    // and lists it (a refusal shows its text and lists nothing); Delete asks first and removes
    // the entry; resolving an issue takes it off the list; the audit job is queued with the
    // form's limit and language, and a limit that is no number queues nothing.
    void grammarHandlers() {
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(OwnerConsole::kUserId, QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        FakeProviderServer& server = auth.server();
        const QString domains = QStringLiteral("/rest/v1/language_grammar_domains");
        const QString issues = QStringLiteral("/rest/v1/grammar_audit_issues");
        const QString jobs = QStringLiteral("/rest/v1/generation_jobs");
        GrammarCoverageSection section(context);
        const auto field = [&](const char* name) { return section.findChild<QLineEdit*>(QString::fromLatin1(name)); };
        // Gives the text of an error line, or an empty string when the line is absent or hidden.
        // The section is never shown in this test, so isVisible() would always be false;
        // isVisibleTo() asks whether the line would appear if the section did.
        const auto errorLine = [&](const char* name) {
            auto* line = section.findChild<admin_widgets::ErrorLine*>(QString::fromLatin1(name));
            return line && line->isVisibleTo(&section) ? line->fullText() : QString();
        };
        ConfirmSeam::reset();

        // Lower case with spaces around it on purpose: the request body further down has to hold
        // "French", so the section has to tidy the name before it sends it.
        field("admin.grammar.language")->setText(QStringLiteral(" french "));
        field("admin.grammar.domain")->setText(QStringLiteral("Verbs"));
        // The reason sits in the "message" field of the JSON answer, and that text is what the
        // error line has to contain.
        server.enqueue(domains, AuthTestBackend::reply(400, R"({"message":"permission denied for table"})"));
        testsupport::waitTask(section.saveEntry());
        QVERIFY2(errorLine("admin.grammar.error").contains(QStringLiteral("permission denied")), qPrintable(errorLine("admin.grammar.error")));
        QVERIFY(section.entries().isEmpty());
        const Json stored{{"id", "e1"}, {"language", "French"}, {"domain", "Verbs"}, {"supported", true}, {"source", "manual"}};
        server.enqueue(domains, AuthTestBackend::jsonReply(stored));
        // The form is not filled in again: the refused save has to leave its fields as they were
        // for this second try to send the same entry.
        testsupport::waitTask(section.saveEntry());
        QCOMPARE(errorLine("admin.grammar.error"), QString());
        QCOMPARE(section.entries().size(), 1);
        // The form has no id, so "e1" can only come from the server's answer.
        QCOMPARE(section.entries().first().id, QStringLiteral("e1"));
        const RecordedRequest saved = server.requestsTo(domains).last();
        QCOMPARE(saved.method, QByteArray("POST"));
        // on_conflict names the columns on which PostgREST matches an existing row, so that saving
        // the same entry again can update it instead of clashing with it.
        QVERIFY(saved.target.contains(QStringLiteral("on_conflict=language")));
        // PostgREST takes a single row either as an object or as an array of one, and the test
        // accepts both forms.
        const Json body = saved.json.is_array() ? saved.json.at(0) : saved.json;
        QCOMPARE(json::text(json::at(body, "language")), std::optional(QStringLiteral("French")));
        QCOMPARE(json::text(json::at(body, "domain")), std::optional(QStringLiteral("Verbs")));
        QVERIFY(json::at(body, "supported") == Json(true));

        // The number of requests so far. A declined confirmation must leave it unchanged, which
        // shows that the question comes before the request.
        const qsizetype sent = server.requestsTo(domains).size();
        ConfirmSeam::setNextAnswer(false);
        testsupport::waitTask(section.deleteEntry(section.entries().first()));
        QCOMPARE(server.requestsTo(domains).size(), sent);
        QCOMPARE(section.entries().size(), 1);
        ConfirmSeam::setNextAnswer(true);
        // The answer carries the deleted row, as PostgREST sends it when asked to return what it
        // changed.
        server.enqueue(domains, AuthTestBackend::reply(200, R"([{"id":"e1"}])"));
        testsupport::waitTask(section.deleteEntry(section.entries().first()));
        QCOMPARE(server.requestsTo(domains).last().method, QByteArray("DELETE"));
        QVERIFY(section.entries().isEmpty());

        server.enqueue(issues, AuthTestBackend::jsonReply(Json::array({Json{{"id", "i1"}, {"language", "French"}, {"domain", "Verbs"},
                                                                             {"issue_type", "gap"}},
                                                                        Json{{"id", "i2"}, {"language", "French"}, {"domain", "Nouns"},
                                                                             {"issue_type", "gap"}}})));
        testsupport::waitTask(section.loadIssues());
        QCOMPARE(section.issues().size(), 2);
        server.enqueue(issues, AuthTestBackend::reply(200, R"([{"id":"i1"}])"));
        testsupport::waitTask(section.resolveIssue(section.issues().first(), QStringLiteral("marked_supported")));
        QCOMPARE(server.requestsTo(issues).last().method, QByteArray("PATCH"));
        // The filter limits the PATCH to the one issue; without it the change would apply to every
        // row the user may update.
        QVERIFY(server.requestsTo(issues).last().target.contains(QStringLiteral("id=eq.i1")));
        QCOMPARE(json::text(json::at(server.requestsTo(issues).last().json, "resolution")), std::optional(QStringLiteral("marked_supported")));
        QCOMPARE(section.issues().size(), 1);
        // The second issue is there to show that the resolved one was taken off the list, not the
        // list emptied.
        QCOMPARE(section.issues().first().id, QStringLiteral("i2"));

        // Not a number, so the form has to stop it: no request goes to the jobs table and the
        // audit error line is filled.
        field("admin.grammar.limit")->setText(QStringLiteral("many"));
        testsupport::waitTask(section.queueAudit());
        QVERIFY(server.requestsTo(jobs).isEmpty());
        QVERIFY(!errorLine("admin.grammar.auditError").isEmpty());
        field("admin.grammar.limit")->setText(QStringLiteral("50"));
        field("admin.grammar.auditLanguage")->setText(QStringLiteral("Spanish"));
        server.enqueue(jobs, AuthTestBackend::reply(201, R"({"id":"job-9"})"));
        testsupport::waitTask(section.queueAudit());
        QCOMPARE(server.requestsTo(jobs).size(), 1);
        const Json queued = server.requestsTo(jobs).first().json;
        QCOMPARE(json::text(json::at(queued, "job_type")), std::optional(QStringLiteral("grammar_audit")));
        // The dumped bytes are compared, so the limit has to be sent as the number 50 and not as
        // the text "50", and the two keys have to come in this order.
        QCOMPARE(json::dump(json::at(queued, "request")), QByteArray(R"({"limit":50,"language":"Spanish"})"));
        // The message left by the bad limit has to be cleared by the successful run.
        QCOMPARE(errorLine("admin.grammar.auditError"), QString());
        ConfirmSeam::reset();
    }

    // The covers review lists every category (and each prefix) of the catalogue with its state
    // from the covers and candidates tables, and a row's Reject drops its candidate; a failed load
    // shows its error.
    void coversReviewAndRowActions() {
        CoversReview f;
        FakeProviderServer& server = f.server;
        const QString covers = CoversReview::kCovers;
        const QString candidates = CoversReview::kCandidates;
        const Json pending = f.candidateRow(QColor(Qt::green));
        server.putObject(f.bucketKey(f.candidatePath()), CoversReview::png(Qt::green));
        CategoryCoversSection& section = *f.section;

        // Queued before any standing reply exists for the tables, so the first load meets the
        // failure at once.
        server.enqueue(covers, AuthTestBackend::reply(500, R"({"message":"relation does not exist"})"));
        testsupport::waitTask(section.loadReview());
        auto* errorLine = section.findChild<admin_widgets::ErrorLine*>(QStringLiteral("admin.covers.reviewError"));
        QVERIFY2(errorLine->isVisibleTo(&section) && errorLine->fullText().contains(QStringLiteral("relation does not exist")),
                 qPrintable(errorLine->fullText()));
        QVERIFY(section.targets().isEmpty());

        // The key alone is enough for the row to count as Approved; the reply has no image path.
        server.serve(covers, AuthTestBackend::jsonReply(Json::array({Json{{"category_key", "travel"}}})));
        server.serve(candidates, AuthTestBackend::jsonReply(Json::array({pending})));
        testsupport::waitTask(section.loadReview());
        QVERIFY(!errorLine->isVisibleTo(&section));
        QCOMPARE(section.targets().size(), 2);
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Pending", "travel=Approved"}));
        QTest::qWait(200);  // the rows' thumbnails are fetched meanwhile

        // Taken as a copy, so it stays valid when the action below changes the section's list. The
        // prefix "travel" comes first, which puts "travel > food" at index 1.
        const cover_rules::CoverTarget food = section.targets().at(1);
        QCOMPARE(food.categoryPath, QStringLiteral("Travel > Food"));
        // Reject: the candidate row goes.
        server.enqueue(candidates, AuthTestBackend::jsonReply(pending));  // the row looked up first
        server.enqueue(candidates, AuthTestBackend::jsonReply(Json::array({pending})));  // the delete
        testsupport::waitTask(section.rowAction(food, CategoryCoversSection::RowAction::reject));
        QCOMPARE(server.requestsTo(candidates).last().method, QByteArray("DELETE"));
        // The standing reply still lists the candidate, so a fresh read of the table would show
        // Pending again. Missing therefore has to come from the section's own update after the
        // delete.
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Missing", "travel=Approved"}));
    }

    // Load shows a row per category with its picture and the buttons its state offers.
    void coversReviewLoadShowsTheRows() {
        CoversReview f;
        f.load(true, true);
        QCOMPARE(f.states(), (QStringList{"travel > food=Pending", "travel=Approved"}));
        // The buttons follow from the state: an approved cover can only be drawn anew, while a
        // candidate waits for a decision.
        QCOMPARE(f.buttons(QStringLiteral("travel")), QStringList{"Regenerate"});
        QCOMPARE(f.buttons(QStringLiteral("travel > food")), (QStringList{"Approve", "Reject"}));
        QCOMPARE(f.row(QStringLiteral("travel > food"))->findChild<QLabel*>(QStringLiteral("admin.covers.title"))->text(),
                 QStringLiteral("Travel > Food"));
        // Both pictures come from the images bucket: the approved cover and the candidate.
        const QString objects = QStringLiteral("/storage/v1/object/") + ApiConfig::supabaseImagesBucket() + QLatin1Char('/');
        QStringList fetched;
        for (const auto& request : f.server.requests())
            if (request.method == "GET" && request.path.startsWith(objects)) fetched << request.path.mid(objects.size());
        fetched.sort();
        QStringList expected{f.candidatePath(), f.coverPath(QStringLiteral("travel"))};
        expected.sort();
        // The lists are sorted because the order of the downloads does not matter. Duplicates are
        // kept, so a picture fetched twice would fail the comparison.
        QCOMPARE(fetched, expected);
    }

    // A candidate's prompt holds category names that learners' shared decks bring: its tooltip
    // shows it as written, tags and entities included.
    void candidatePromptTooltipShowsItAsWritten() {
        CoversReview f;
        // "&amp;" is part of the prompt itself. It has to appear as these five characters, not as
        // "&".
        const QString prompt = QStringLiteral("A cover for <b>Food</b> &amp; <i>drink</i> <img src=x>");
        f.load(false, true, prompt);
        QWidget* r = f.row(QStringLiteral("travel > food"));
        QVERIFY(r);
        auto* button = r->findChild<QPushButton*>(QStringLiteral("admin.covers.prompt"));
        QVERIFY(button);
        // Qt renders a tooltip as rich text when it looks like markup, so the stored string may
        // have to be escaped. The comparison is therefore with the text that the tooltip shows,
        // not with the raw string.
        QCOMPARE(testsupport::toolTipShownText(button->toolTip()), prompt);
    }

    // The row buttons on screen: Generate stores a candidate (its picture uploaded, its row
    // written) and the row turns Pending; Approve uploads the candidate's picture as the cover,
    // writes the cover row and drops the candidate (row and picture); Reject drops the candidate
    // and the row shows what it had before.
    void coverRowButtonsGenerateApproveReject() {
        CoversReview f;
        FakeProviderServer& server = f.server;
        f.load(false, false);
        QCOMPARE(f.states(), (QStringList{"travel > food=Missing", "travel=Missing"}));
        QCOMPARE(f.buttons(QStringLiteral("travel > food")), QStringList{"Generate"});
        const QString food = QStringLiteral("travel > food");
        const QByteArray drawn = CoversReview::png(Qt::blue);

        // Generate.
        server.enqueueImageB64(drawn);
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(f.candidateRow(Qt::blue)));  // the upsert's answer
        f.press(food, "Generate");
        // The standing reply for the candidates is still the empty list from load(), so Pending
        // comes from the result of the action and not from a new read of the table.
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Pending", "travel=Missing"}));
        // A busy row offers no buttons, so their return is waited for separately from the change
        // of state.
        QTRY_COMPARE(f.buttons(food), (QStringList{"Approve", "Reject"}));
        QCOMPARE(server.object(f.bucketKey(f.candidatePath())), std::optional(drawn));
        const RecordedRequest written = server.requestsTo(CoversReview::kCandidates).last();
        QCOMPARE(written.method, QByteArray("POST"));
        QCOMPARE(json::text(json::at(written.json, "category_key")), std::optional(food));
        QCOMPARE(json::text(json::at(written.json, "image_path")), std::optional(f.candidatePath()));
        // The prompt names the last part of the path, "Food", in quotes.
        QVERIFY(json::text(json::at(written.json, "prompt")).value_or(QString()).contains(QStringLiteral("\"Food\"")));

        // Approve.
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(f.candidateRow(Qt::blue)));  // looked up
        server.enqueue(CoversReview::kCovers, AuthTestBackend::jsonReply(f.coverRow(food)));                // the upsert's answer
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(f.candidateRow(Qt::blue)));  // looked up to delete
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(Json::array({f.candidateRow(Qt::blue)})));
        f.press(food, "Approve");
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Approved", "travel=Missing"}));
        QTRY_COMPARE(f.buttons(food), QStringList{"Regenerate"});
        // The cover has to hold the very bytes that were generated, copied from the candidate's
        // path to the cover's.
        QCOMPARE(server.object(f.bucketKey(f.coverPath(food))), std::optional(drawn));
        QCOMPARE(server.object(f.bucketKey(f.candidatePath())), std::nullopt);
        const auto coverWrites = server.requestsTo(CoversReview::kCovers);
        QCOMPARE(coverWrites.last().method, QByteArray("POST"));
        QCOMPARE(json::text(json::at(coverWrites.last().json, "category_key")), std::optional(food));
        QCOMPARE(json::text(json::at(coverWrites.last().json, "image_path")), std::optional(f.coverPath(food)));
        // The candidate's prompt moves to the cover row: "a blue cover" is the text from the row
        // that was looked up, not the prompt sent to the image generation.
        QCOMPARE(json::text(json::at(coverWrites.last().json, "prompt")), std::optional(QStringLiteral("a blue cover")));
        QCOMPARE(server.requestsTo(CoversReview::kCandidates).last().method, QByteArray("DELETE"));
        // All scripted replies were used, so the action took no fewer steps than expected.
        QCOMPARE(server.pendingReplies(), 0);

        // Regenerate, then Reject: the row is Approved again, the candidate gone.
        server.enqueueImageB64(CoversReview::png(Qt::red));
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(f.candidateRow(Qt::red)));
        f.press(food, "Regenerate");
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Pending", "travel=Missing"}));
        QTRY_COMPARE(f.buttons(food), (QStringList{"Approve", "Reject"}));
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(f.candidateRow(Qt::red)));
        server.enqueue(CoversReview::kCandidates, AuthTestBackend::jsonReply(Json::array({f.candidateRow(Qt::red)})));
        f.press(food, "Reject");
        QTRY_COMPARE(f.states(), (QStringList{"travel > food=Approved", "travel=Missing"}));
        QTRY_COMPARE(f.buttons(food), QStringList{"Regenerate"});
        QCOMPARE(server.requestsTo(CoversReview::kCandidates).last().method, QByteArray("DELETE"));
        QCOMPARE(server.object(f.bucketKey(f.candidatePath())), std::nullopt);
        // The red picture went to the candidate's path only. The approved cover is still the blue
        // one, which is why the row can return to Approved.
        QCOMPARE(server.object(f.bucketKey(f.coverPath(food))), std::optional(drawn));
        QCOMPARE(server.pendingReplies(), 0);
        QVERIFY(f.snacks().isEmpty());
    }

    // A row action that fails leaves the row as it was, with its buttons back: a generation that
    // gives nothing says so, an approval without a candidate says so, and an approval whose
    // upload or cover row write is refused keeps the candidate (only logged). Nothing is written
    // to the tables after the failure.
    void coverRowFailureKeepsTheRow_data() {
        QTest::addColumn<bool>("withCandidate");
        QTest::addColumn<QString>("button");
        QTest::addColumn<RowActionReplies>("script");
        QTest::addColumn<QString>("message");
        // The storage replies are queued under a folder, while the upload goes to an object inside
        // it.
        const QString storage = QStringLiteral("/storage/v1/object/") + ApiConfig::supabaseImagesBucket() + QLatin1Char('/');
        // Supabase storage reports a refusal in this form: HTTP status 400, with the actual 403
        // inside the body.
        const FakeReply refused = AuthTestBackend::reply(400, R"({"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"})");
        const FakeReply broken = AuthTestBackend::reply(500, R"({"message":"relation does not exist"})");
        const QString generated = QStringLiteral("Failed to generate cover.");
        QTest::addRow("generation refused") << false << "Generate"
            << RowActionReplies{{"/images/generations", FakeProviderServer::openAiError(500, QStringLiteral("busy"))}}
            << generated;
        QTest::addRow("candidate upload refused") << false << "Generate"
            << RowActionReplies{{"/images/generations", FakeProviderServer::imageB64(CoversReview::png(Qt::blue))},
                                                    {storage + CategoryCoverService::kCandidateFolder, refused}}
            << generated;
        QTest::addRow("candidate row refused") << false << "Generate"
            << RowActionReplies{{"/images/generations", FakeProviderServer::imageB64(CoversReview::png(Qt::blue))},
                                                    {CoversReview::kCandidates, broken}}
            << generated;
        // The candidate is listed when the review loads, but the look-up at the moment of approval
        // finds no row, as when it has been removed in the meantime.
        QTest::addRow("no candidate to approve") << true << "Approve"
            << RowActionReplies{{CoversReview::kCandidates, AuthTestBackend::reply(200, "[]")}}
            << QStringLiteral("No candidate to approve.");
        QTest::addRow("cover upload refused") << true << "Approve"
            << RowActionReplies{{CoversReview::kCandidates, AuthTestBackend::jsonReply(CoversReview::candidateRow(Qt::green))},
                                                    {storage + CategoryCoverService::kCoverFolder, refused}}
            << QString();
        QTest::addRow("cover row refused") << true << "Approve"
            << RowActionReplies{{CoversReview::kCandidates, AuthTestBackend::jsonReply(CoversReview::candidateRow(Qt::green))},
                                                    {CoversReview::kCovers, broken}}
            << QString();
    }
    void coverRowFailureKeepsTheRow() {
        QFETCH(bool, withCandidate);
        QFETCH(QString, button);
        QFETCH(RowActionReplies, script);
        QFETCH(QString, message);
        CoversReview f;
        f.load(false, withCandidate);
        const QString food = QStringLiteral("travel > food");
        // States, buttons, stored objects and the number of requests are taken before the click,
        // to compare against afterwards.
        const QStringList before = f.states();
        const QStringList buttons = f.buttons(food);
        const QStringList objects = f.server.objectKeys();
        const int requestsBefore = f.server.requestCount();
        // Queued only after load(), whose own reads of the same tables would otherwise use up
        // these replies.
        for (const auto& [path, reply] : script) f.server.enqueue(path, reply);
        f.press(food, button.toLatin1().constData());
        // Every reply being taken shows that the action got as far as the failing step. It may
        // still be running then, so the next line waits for the buttons to come back.
        QTRY_COMPARE(f.server.pendingReplies(), 0);
        QTRY_COMPARE(f.buttons(food), buttons);
        QCOMPARE(f.states(), before);
        QCOMPARE(f.snacks(), message.isEmpty() ? QStringList() : QStringList{message});
        // The candidate (row and picture) stays; no table was written after the refusal.
        const QList<RecordedRequest> all = f.server.requests();
        // Starts behind the requests that load() made. Only a DELETE on the two tables is looked
        // for, because the refused writes themselves are an expected part of some cases.
        for (qsizetype i = requestsBefore; i < all.size(); ++i) {
            const bool table = all[i].path == CoversReview::kCandidates || all[i].path == CoversReview::kCovers;
            QVERIFY2(!(table && all[i].method == "DELETE"), qPrintable(all[i].target));
        }
        // Checks that the earlier objects are still there, not that nothing was added: when the
        // candidate row is refused, its picture has already been uploaded.
        for (const QString& key : objects) QVERIFY2(f.server.objectKeys().contains(key), qPrintable(key));
        if (withCandidate) QVERIFY(f.server.object(f.bucketKey(f.candidatePath())).has_value());
    }

    // An entry's audit results open in the modal bottom sheet with its drag handle: its title,
    // the muted line, the list, and no extra button; the scrim or Escape closes it.
    void auditResultsOpenInABottomSheet() {
        MediaSectionsFixture f;
        GrammarSupportEntry entry;
        entry.language = QStringLiteral("French");
        entry.domain = QStringLiteral("Verbs");
        f.grammar()->showResults(entry);
        // Searched from the window, because the sheet lies over the whole console and is not a
        // child of the section that opened it.
        auto* sheet = f.screen->window()->findChild<BottomSheet*>(QStringLiteral("admin.grammar.resultsSheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isVisible());
        QVERIFY(!qobject_cast<Dialog*>(sheet));
        QCOMPARE(sheet->placement(), Overlay::Placement::Bottom);
        QStringList texts;
        for (auto* label : sheet->findChildren<QLabel*>()) texts << label->text();
        QVERIFY2(texts.contains(QStringLiteral("French \u2022 Verbs")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Deck audit results")));
        QVERIFY(sheet->findChildren<QPushButton*>().isEmpty());
        QTest::keyClick(sheet, Qt::Key_Escape);
        // findChild() also finds hidden widgets, so this waits until the sheet is really gone and
        // not merely closed from view.
        QTRY_VERIFY(!f.screen->window()->findChild<BottomSheet*>(QStringLiteral("admin.grammar.resultsSheet")));
    }

    // Saves both sections, compact and wide, light and dark, when TIVORN_SCREENSHOT_DIR names a folder.
    void screenshots() {
        const QString dir = testsupport::screenshotFolder();
        // Without a folder the test passes and saves nothing, so ordinary runs skip the cost.
        if (dir.isEmpty()) return;
        testsupport::forEachScreenshotVariant(dir, [&](const testsupport::ScreenshotVariant& shot) {
            // A new console for each variant, built at its final size: 420 wide for compact, 1280
            // for wide. A failed check inside the lambda leaves only that variant, and the others
            // are still saved.
            MediaSectionsFixture f(shot.size(QSize(420, 900), QSize(1280, 900)));
            QTest::qWait(50);
            // The wide console lays the expanded card out a moment later; an unlaid section grabs as nothing.
            QTRY_VERIFY(f.covers()->height() > 0 && f.grammar()->height() > 0);
            QVERIFY(shot.save(*f.covers(), QStringLiteral("admin_covers_empty")));
            QVERIFY(shot.save(*f.grammar(), QStringLiteral("admin_grammar_empty")));
        });
    }
};

// The .moc file has to be included below because the Q_OBJECT class is declared in this source
// file and not in a header.
TIVORN_TEST_MAIN(TestAdminMediaSections)
#include "test_admin_media_sections.moc"
