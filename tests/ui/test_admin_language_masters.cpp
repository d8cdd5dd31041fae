// The language-master and domain tools' rules: the domain statistics built from master rows, the
// relabelling map taken from a clean-up answer, the exact request of each maintenance job (keys
// in order), the limits they send, the cache-reset delete with its filters encoded, and the
// reset's outcome over a scripted backend.

#include "auth_test_backend.h"
#include "test_app_state.h"
#include "test_checks.h"
#include "wait_task.h"
#include "platform/json.h"
#include "screens/admin/admin_context.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/language_masters_rules.h"
#include "screens/admin/language_masters_section.h"
#include "services/api_config.h"
#include "services/backend_settings_store.h"
#include "uikit/confirm.h"
#include "uikit/dialog.h"
#include "uikit/page.h"

#include <QPushButton>

#include <QTemporaryDir>
#include <QTest>
#include "test_main.h"

namespace rules = language_masters_rules;

namespace {

// Passing nullptr for a value writes the key with JSON null. A row that lacks the domain key
// altogether is a different input, so the case that needs one spells the object out by hand.
Json languageMastersRow(const Json& domain, const Json& topic) { return Json{{"domain", domain}, {"topic", topic}}; }

// Keeps the list order, so a single string comparison covers labels, counts, sample topics and
// sorting at once. Two domains read as "Music=2[Jazz|Blues]; Art=1[Paint]", and an empty list
// gives an empty string.
QString statsText(const QList<MasterDomainStat>& stats) {
    QStringList out;
    for (const auto& s : stats) out << QStringLiteral("%1=%2[%3]").arg(s.domain).arg(s.deckCount).arg(s.sampleTopics.join(u'|'));
    return out.join(QStringLiteral("; "));
}

// Joins the pairs in list order, so the order of the map is compared as well as its content. A map
// with no pairs gives an empty string, which compares equal to the QString() that the "dropped"
// and "skipped" cases expect.
QString mappingText(const QList<std::pair<QString, QString>>& mapping) {
    QStringList out;
    for (const auto& [from, to] : mapping) out << from + QStringLiteral("->") + to;
    return out.join(QStringLiteral("; "));
}

}  // namespace

struct StatsCase {
    Json rows;
    QString expected;
};
// Lets the struct travel through a test data column. The macro specialises a Qt template, so it
// has to stand at global scope after the complete struct, which is why the case structs are kept
// out of the unnamed namespace.
Q_DECLARE_METATYPE(StatsCase)

struct MappingCase {
    // The labels already held, in their held spelling; the source of a mapping is looked up among
    // them.
    QList<MasterDomainStat> stats;
    QList<MasterDomainMapping> mappings;
    QString expected;
};
Q_DECLARE_METATYPE(MappingCase)

struct LimitCase {
    QString text;
    qint64 fallback;
    // Lowest and highest value, both allowed. With none, the parsed number goes through as typed,
    // zero and negatives included.
    std::optional<std::pair<qint64, qint64>> clamp;
    std::optional<qint64> expected;  // none: refused with `message`
    QString message;
};
Q_DECLARE_METATYPE(LimitCase)

class TestAdminLanguageMasters final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A reset deletes the cached rows, then queues their rebuild: the "Deleted N" count is shown
    // with the queued rebuild; a rebuild that fails to queue shows its error, not the count.
    void domainResetCountFollowsItsRebuild_data() {
        // This column is the server's answer to the job insert; the other three are the state the
        // reset must be left in.
        QTest::addColumn<FakeReply>("insert");
        QTest::addColumn<std::optional<qint64>>("deletedCount");
        QTest::addColumn<std::optional<QString>>("jobId");
        QTest::addColumn<std::optional<QString>>("error");
        // The job id comes from the inserted row in the reply, and the 3 from the number of rows
        // the delete hands back (d1, d2 and d3, served in the test body).
        QTest::addRow("rebuild queued") << AuthTestBackend::reply(201, R"({"id":"job-7"})") << std::optional<qint64>(3)
                                        << std::optional<QString>(QStringLiteral("job-7")) << std::optional<QString>();
        // A 201 whose body has no id still counts as a failed insert. The delete has removed its
        // three rows by then, yet the count stays unset and only the error is kept.
        QTest::addRow("rebuild refused") << AuthTestBackend::reply(201, "{}") << std::optional<qint64>() << std::optional<QString>()
                                         << std::optional<QString>(QStringLiteral("Failed to enqueue generation job."));
    }
    void domainResetCountFollowsItsRebuild() {
        QFETCH(FakeReply, insert);
        QFETCH(std::optional<qint64>, deletedCount);
        QFETCH(std::optional<QString>, jobId);
        QFETCH(std::optional<QString>, error);
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        auth.signInAs(QStringLiteral("u-owner"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        AdminContext::Options options;
        // Routes the context's backend requests to the fake server, where they can be counted
        // afterwards.
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        QWidget host;
        Page::mark(&host);
        context.setHost(&host);
        // Answers the delete with the rows it removed. The reset takes its count from this list,
        // so changing the number of ids here changes the expected count of the first case.
        auth.server().serve(QStringLiteral("/rest/v1/category_domains"),
                            AuthTestBackend::reply(200, R"([{"id":"d1"},{"id":"d2"},{"id":"d3"}])"));
        auth.server().serve(QStringLiteral("/rest/v1/generation_jobs"), insert);
        // The seam is static state shared by the tests of this program, so it is reset before and
        // after use. The answer set ahead stands in for the click on the confirmation.
        ConfirmSeam::reset();
        ConfirmSeam::setNextAnswer(true);

        LanguageMasters& masters = LanguageMasters::of(context);
        testsupport::waitTask(masters.resetDomainCache());
        // One request to each table in both cases: a refused insert is not tried again, and the
        // delete is not repeated because of it.
        QCOMPARE(auth.server().requestsTo(QStringLiteral("/rest/v1/category_domains")).size(), 1);
        QCOMPARE(auth.server().requestsTo(QStringLiteral("/rest/v1/generation_jobs")).size(), 1);
        // The flag has to drop after a failure too, because a reset that is still marked busy
        // would turn the next press away.
        QVERIFY(!masters.domainReset.busy);
        QCOMPARE(masters.domainResetDeletedCount, deletedCount);
        QCOMPARE(masters.domainReset.jobId, jobId);
        QCOMPARE(masters.domainReset.error, error);
        ConfirmSeam::reset();
    }

    // A second press while the first waits (for the backend settings, or in the reset's question)
    // queues nothing more: the busy flag is looked at again after the wait.
    void secondPressDuringTheWaitQueuesNothing_data() {
        QTest::addColumn<QString>("action");
        // The text selects the branch of the press lambda in the test body; a value that matches
        // neither of its two comparisons runs the reset.
        QTest::addRow("language backfill, settings loading") << QStringLiteral("backfill");
        QTest::addRow("regenerate, settings loading") << QStringLiteral("regenerate");
        QTest::addRow("reset, both questions confirmed") << QStringLiteral("reset");
    }
    void secondPressDuringTheWaitQueuesNothing() {
        QFETCH(QString, action);
        QTemporaryDir dir;
        FakeClock clock;
        FakeTimers timers{&clock};
        auto appState = makeTestAppState(dir, clock, timers);
        AuthTestBackend auth;
        FakeProviderServer& server = auth.server();
        // These values are process-wide, so they are emptied again at the end of the test. The
        // base URL changes with the fake server created here.
        ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), server.baseUrl()},
                              {QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("test-anon-key")}});
        auth.signInAs(QStringLiteral("u-owner"), QStringLiteral("owner@example.com"), QStringLiteral("owner"));
        // Drops a store left by an earlier test. With settings already loaded, the first press
        // might not wait at all, and the second would then not arrive during a wait.
        BackendSettingsStore::resetInstance();
        BackendSettingsStore::instance().setClient(&auth.client());
        // The settings row switches the backfill on and gives it two target languages, so a press
        // has something to queue once the settings have arrived.
        server.serve(QStringLiteral("/rest/v1/app_settings"),
                     AuthTestBackend::jsonReply(Json{{"id", 1},
                                                     {"master_language_backfill_enabled", true},
                                                     {"master_language_targets", Json::array({"French", "German"})}}));
        server.serve(QStringLiteral("/rest/v1/category_domains"), AuthTestBackend::reply(200, R"([{"id":"d1"}])"));
        server.serve(QStringLiteral("/rest/v1/generation_jobs"), AuthTestBackend::reply(201, R"({"id":"job-1"})"));
        AdminContext::Options options;
        options.backend = &auth.client();
        AdminContext context(&auth.auth(), appState.get(), nullptr, options);
        QWidget host;
        host.resize(800, 600);
        Page::mark(&host);
        context.setHost(&host);
        // No answer is set ahead this time, so the reset opens real dialogs that stay open until
        // they are clicked below.
        ConfirmSeam::reset();

        LanguageMasters& masters = LanguageMasters::of(context);
        masters.regenerateLanguages = QStringLiteral("French");
        // The lambda has no declared return type, so the three calls must return the same task
        // type; an action with another one would not compile here.
        const auto press = [&] {
            if (action == u"backfill") return masters.queueMasterLanguageBackfill(false, std::nullopt);
            if (action == u"regenerate") return masters.queueMasterLanguageRegenerate();
            return masters.resetDomainCache();
        };
        // Both tasks are started before the event loop runs again. A task runs up to its first
        // wait as soon as it is called, so the second press begins while the first is suspended
        // there.
        auto first = press();
        auto second = press();
        if (action == u"reset") {
            // Two open questions show that both presses passed the busy check made before the
            // dialog. This is the state in which only a second look at the flag, after the answer,
            // can hold back the later one.
            const auto questions = host.findChildren<Dialog*>(QStringLiteral("confirmDialog"));
            QCOMPARE(questions.size(), 2);
            // The last button is the confirming one. Both questions are accepted, so a single
            // request cannot be explained by a cancelled dialog.
            for (Dialog* question : questions) question->buttons().last()->click();
        }
        // The task type can be moved but not copied, so each one is handed over to the wait. Both
        // are waited for, since the ignored press has to finish as well.
        testsupport::waitTask(std::move(first));
        testsupport::waitTask(std::move(second));
        // Lets the event loop run a little longer, so a late second request would reach the server
        // before the requests are counted.
        QTest::qWait(20);
        QCOMPARE(server.requestsTo(QStringLiteral("/rest/v1/generation_jobs")).size(), 1);
        // The second confirmed reset must stop before its delete as well as before its job; the
        // other two actions are not checked against this table.
        if (action == u"reset") QCOMPARE(server.requestsTo(QStringLiteral("/rest/v1/category_domains")).size(), 1);
        // The store was given a pointer to this test's client, which is destroyed when the
        // function returns, so the store must not be left holding it.
        BackendSettingsStore::resetInstance();
        ApiConfig::setValues({});
    }

    void domainStats_data() {
        QTest::addColumn<StatsCase>("c");
        // All three rows fall under one label: outer blanks are trimmed, the double blank is
        // collapsed and "and" becomes "&". The null topic adds to the count but gives no sample,
        // and "bread" repeats "Bread", which leaves 3 and one topic. The name is passed through
        // "%s" because addRow reads its first argument as a printf format.
        QTest::addRow("%s", "one domain however it is written, a master without a topic still counts")
            << StatsCase{Json::array({languageMastersRow("food and cooking", "Bread"), languageMastersRow(" Food  And Cooking ", nullptr),
                                      languageMastersRow("food and cooking", "bread")}),
                         QStringLiteral("Food & Cooking=3[Bread]")};
        // Seven rows give the count 7. "B" is dropped as a repeat of "b", so the samples fill up
        // with A, b, C and D; E and F still count but find the list full.
        QTest::addRow("%s", "four samples, the first met, distinct ignoring case")
            << StatsCase{Json::array({languageMastersRow("Travel", "A"), languageMastersRow("Travel", "b"), languageMastersRow("Travel", "B"), languageMastersRow("Travel", "C"),
                                      languageMastersRow("Travel", "D"), languageMastersRow("Travel", "E"), languageMastersRow("Travel", "F")}),
                         QStringLiteral("Travel=7[A|b|C|D]")};
        // Covers three ways of having no domain: only blanks, null, and no key. "Music" and
        // "music" form one group of 2, which is listed before "Art" although the Art row came
        // first.
        QTest::addRow("%s", "blank and missing domains are skipped, largest count first")
            << StatsCase{Json::array({languageMastersRow("  ", "x"), languageMastersRow(nullptr, "y"), Json{{"topic", "z"}}, languageMastersRow("Art", "Paint"),
                                      languageMastersRow("Music", "Jazz"), languageMastersRow("music", "Blues")}),
                         QStringLiteral("Music=2[Jazz|Blues]; Art=1[Paint]")};
        // An object in place of the array must give an empty list and not throw.
        QTest::addRow("%s", "a reply that is no list gives nothing") << StatsCase{Json::object(), QString()};
    }
    void domainStats() {
        QFETCH(StatsCase, c);
        QCOMPARE(statsText(rules::buildDomainStats(c.rows)), c.expected);
    }

    void mapping_data() {
        QTest::addColumn<MappingCase>("c");
        // The held label is deliberately not in normalised form, which would be "Food & Cooking".
        // The cases can thus tell a source taken from the held labels from one that was merely
        // normalised.
        const QList<MasterDomainStat> stats{{QStringLiteral("Food And Cooking"), 3, {}}, {QStringLiteral("Travel"), 1, {}}};
        // The source matches a held label when case is ignored and comes back in the held
        // spelling. The target has no held label to follow, so it gets the capitals of a
        // normalised one.
        QTest::addRow("%s", "source resolved to the held label, target normalised")
            << MappingCase{stats, {{QStringLiteral("food and cooking"), QStringLiteral("food & drink"), std::nullopt}},
                           QStringLiteral("Food And Cooking->Food & Drink")};
        // Normalising "travel" gives "Travel", the same as the source, so no pair is left to
        // apply.
        QTest::addRow("%s", "a change of case only is dropped")
            << MappingCase{stats, {{QStringLiteral("Travel"), QStringLiteral("travel"), std::nullopt}}, QString()};
        QTest::addRow("%s", "an unknown source is used as returned")
            << MappingCase{stats, {{QStringLiteral("Sportz"), QStringLiteral("Sports"), std::nullopt}},
                           QStringLiteral("Sportz->Sports")};
        // "travel" resolves to the same held label as the first entry, so "Journeys" replaces
        // "Trips" in that entry's place. Food was met second and stays second.
        QTest::addRow("%s", "the last target of one source wins, first order kept")
            << MappingCase{stats,
                           {{QStringLiteral("Travel"), QStringLiteral("Trips"), std::nullopt},
                            {QStringLiteral("Food and cooking"), QStringLiteral("Food"), std::nullopt},
                            {QStringLiteral("travel"), QStringLiteral("Journeys"), std::nullopt}},
                           QStringLiteral("Travel->Journeys; Food And Cooking->Food")};
        // The source " > " is a path separator with nothing on either side, so it has no segment
        // left and counts as blank, just like the target " ".
        QTest::addRow("%s", "a blank target or source is skipped")
            << MappingCase{stats,
                           {{QStringLiteral(" > "), QStringLiteral("Any"), std::nullopt},
                            {QStringLiteral("Travel"), QStringLiteral(" "), std::nullopt}},
                           QString()};
    }
    void mapping() {
        QFETCH(MappingCase, c);
        MasterDomainNormalization n{QStringLiteral("summary"), {}, c.mappings};
        QCOMPARE(mappingText(rules::resolveDomainMapping(c.stats, n)), c.expected);
    }

    void payloadShapes() {
        const QStringList langs{QStringLiteral("French"), QStringLiteral("Spanish")};
        // The text is compared, not the JSON value, because equality of values need not show a
        // change in key order. The 5000 passes through untouched: these builders do not clamp,
        // which is left to readLimit.
        QCOMPARE(json::dumpText(rules::languageBackfillRequest(5000, true, langs, false)),
                 QStringLiteral(R"({"limit":5000,"generate_audio":true,"language_targets":["French","Spanish"],"seed_missing_masters":false})"));
        QCOMPARE(json::dumpText(rules::languageRegenerateRequest(200, false, langs, false, true)),
                 QStringLiteral(R"({"limit":200,"generate_audio":false,"language_targets":["French","Spanish"],"include_grammar":false,"auto_override":true})"));
        QCOMPARE(json::dumpText(rules::categorySyncRequest(7)), QStringLiteral(R"({"limit":7})"));
        // "Zoo" is given before "Art" and must stay first: the mapping keeps the order of the
        // pairs and is not sorted by key.
        QCOMPARE(json::dumpText(rules::domainApplyRequest({{QStringLiteral("Zoo"), QStringLiteral("Animals")},
                                                           {QStringLiteral("Art"), QStringLiteral("Arts")}})),
                 QStringLiteral(R"({"domain_mapping":{"Zoo":"Animals","Art":"Arts"}})"));
        QCOMPARE(json::dumpText(rules::domainBackfillRequest(1, true)), QStringLiteral(R"({"limit":1,"missing_only":true})"));
        // A reset asks for every deck, not just those without a domain, so missing_only is false
        // here, and the language and skill narrow the job to the rows that were deleted.
        QCOMPARE(json::dumpText(rules::domainResetRequest(2000, QStringLiteral("English"), QStringLiteral("Vocabulary"))),
                 QStringLiteral(R"({"limit":2000,"missing_only":false,"language":"English","skill":"Vocabulary"})"));
    }

    void limits_data() {
        QTest::addColumn<LimitCase>("c");
        const std::pair<qint64, qint64> range{1, 2000};
        QTest::addRow("%s", "empty gives the default") << LimitCase{QString(), 200, std::nullopt, 200, {}};
        // Blanks alone count as empty. The default comes from the caller, here 300 where the other
        // cases pass 200.
        QTest::addRow("%s", "empty statistics limit gives 300") << LimitCase{QStringLiteral("  "), 300, std::nullopt, 300, {}};
        QTest::addRow("%s", "unclamped 5000 is sent unchanged") << LimitCase{QStringLiteral("5000"), 200, std::nullopt, 5000, {}};
        QTest::addRow("%s", "clamped 0 becomes 1") << LimitCase{QStringLiteral("0"), 200, range, 1, {}};
        // Blanks around the number are ignored before it is parsed, and only then is 5000 brought
        // down to the upper bound of 2000.
        QTest::addRow("%s", "clamped 5000 becomes 2000") << LimitCase{QStringLiteral(" 5000 "), 200, range, 2000, {}};
        QTest::addRow("%s", "clamped empty gives the default") << LimitCase{QString(), 200, range, 200, {}};
        // Text that is no whole number is refused even when a range is given; it is neither
        // rounded to 1 or 2 nor replaced by the default 200.
        QTest::addRow("%s", "not a whole number")
            << LimitCase{QStringLiteral("1.5"), 200, range, std::nullopt, QStringLiteral("Limit must be a whole number.")};
        QTest::addRow("%s", "unclamped zero is sent as typed") << LimitCase{QStringLiteral("0"), 200, std::nullopt, 0, {}};
        QTest::addRow("%s", "unclamped negative is sent as typed") << LimitCase{QStringLiteral("-4"), 300, std::nullopt, -4, {}};
    }
    void limits() {
        QFETCH(LimitCase, c);
        // A refusal arrives as an AdminFormatError, so each branch also checks that its own
        // outcome was the expected one. Without that, a limit wrongly accepted or wrongly refused
        // could slip through.
        try {
            const qint64 value = rules::readLimit(c.text, c.fallback, c.clamp);
            // Has to come before the comparison: QVERIFY2 leaves the function on failure, so the
            // empty optional is not dereferenced in the next line.
            QVERIFY2(c.expected.has_value(), "accepted a limit that should be refused");
            QCOMPARE(value, *c.expected);
        } catch (const AdminFormatError& e) {
            QVERIFY2(!c.expected, e.what());
            QCOMPARE(QString::fromUtf8(e.what()), c.message);
        }
    }

    // Values with "&", "," and blanks must stay inside their own filter.
    void encodedDelete() {
        // The request is only built and inspected here, never sent, so no client is needed.
        const auto request = rules::domainResetDelete(nullptr, QStringLiteral("Old English & Co"), QStringLiteral("Vocab,ulary")).request();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.path, QStringLiteral("rest/v1/category_domains"));
        // A raw "&" would end the parameter and turn " Co" into a new one, so it is sent as %26,
        // the blanks as %20 and the comma as %2C. The "eq." in front is the filter's operator and
        // stays readable.
        QList<QPair<QByteArray, QByteArray>> expected{{"select", "id"},
                                                      {"language", "eq.Old%20English%20%26%20Co"},
                                                      {"skill", "eq.Vocab%2Culary"}};
        QCOMPARE(request.query, expected);
        // Header names ignore case and Prefer can hold several values, hence the lower-cased name
        // and the substring test. With return=representation the server answers with the deleted
        // rows, which the reset needs for its count.
        bool representation = false;
        for (const auto& [name, value] : request.headers) {
            if (name.toLower() == "prefer" && value.contains("return=representation")) representation = true;
        }
        QVERIFY(representation);
        QCOMPARE(rules::resetQuestion(QStringLiteral("English"), QStringLiteral("Vocabulary")),
                 QStringLiteral("Delete cached domains for \"English | Vocabulary\" and re-categorize decks?"));
    }
};

TIVORN_TEST_MAIN(TestAdminLanguageMasters)
#include "test_admin_language_masters.moc"
