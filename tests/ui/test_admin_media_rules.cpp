// The grammar coverage rules (form normalisation, merge, results of an entry, chip texts, the
// audit request) and the category cover rules (targets of a catalogue, the decks of a run) with
// the cover and preview runs over scripted calls: cancelling, the "only missing" switch, one
// preview job per deck and stopping at a failure.

#include "platform/async.h"
#include "platform/json.h"
#include "screens/admin/admin_rules.h"
#include "screens/admin/category_cover_rules.h"
#include "screens/admin/grammar_coverage_rules.h"

#include <QTest>
#include "test_main.h"

namespace gr = grammar_rules;
namespace cr = cover_rules;

namespace {

// Sets only what identifies an entry; the remaining fields keep their defaults, so a test shows by
// itself which others matter to it.
GrammarSupportEntry mediaRulesEntry(const QString& language, const QString& domain, const QString& id = {}) {
    GrammarSupportEntry e;
    e.id = id;
    e.language = language;
    e.domain = domain;
    return e;
}

// All results share one deck id, so they can be told apart only by language, domain and the
// supported flag.
GrammarAuditResult result(const QString& language, const QString& domain, bool supported) {
    GrammarAuditResult r;
    r.deckId = QStringLiteral("d");
    r.language = language;
    r.domain = domain;
    r.supported = supported;
    return r;
}

// The topic tells two versions of a deck with the same id apart. A category of none stands for a
// deck outside the catalogue tree.
DeckSummary mediaRulesDeck(const QString& id, const std::optional<QString>& category, const QString& topic = QStringLiteral("t")) {
    DeckSummary d;
    d.deckId = id;
    d.category = category;
    d.topic = topic;
    return d;
}

QStringList paths(const QList<cr::CoverTarget>& targets) {
    QStringList out;
    for (const auto& t : targets) out << t.categoryPath;
    return out;
}

// A cover run over scripted answers. `cancelAt` names the call during which the owner presses
// "Stop": "check" (while the state of the target of that index is read) or "generate".
struct CoverScript {
    QSet<QString> covers;
    QSet<QString> candidates;
    QString cancelAt;
    // Counts from 0 in target order; -1 matches no target, so such a script never stops the run.
    int cancelIndex = -1;
    bool flipOnlyMissingAfterFirst = false;
    QStringList generated;
    // Paths handed to the stored callback, recorded apart from the generated ones so that a result
    // that was generated but not passed on would show.
    QStringList stored;
};

// Builds the scripted calls, starts the run and spins the event loop until it ends. The callbacks
// write to the script and the control, where the caller reads the outcome.
void runCovers(const QList<cr::CoverTarget>& targets, CoverScript& script, const std::shared_ptr<cr::RunControl>& control) {
    // Shared by the callbacks but advanced only in hasCover. The other two see the right target
    // only when hasCover has been asked about it first, so the rows that stop at an index keep the
    // "only missing" switch on.
    int index = -1;
    cr::CoverRunCalls calls;
    // The path is taken by value because a coroutine keeps its parameters in its own frame; a
    // reference could outlive the string it points to while the task is suspended.
    calls.hasCover = [&](QString path, QString) -> QCoro::Task<bool> {
        ++index;
        co_return script.covers.contains(path);
    };
    calls.hasCandidate = [&](QString path, QString) -> QCoro::Task<bool> {
        // The stop is raised before the answer is returned, so the run learns of it with the state
        // check done and the generation not yet begun.
        if (script.cancelAt == QStringLiteral("check") && index == script.cancelIndex) control->cancelRequested = true;
        co_return script.candidates.contains(path);
    };
    calls.generate = [&](QString path, QString) -> QCoro::Task<std::optional<CategoryCoverCandidate>> {
        script.generated << path;
        // The path is recorded and the candidate still returned after the stop, as with a
        // generation that was already under way when the button was pressed.
        if (script.cancelAt == QStringLiteral("generate") && index == script.cancelIndex) control->cancelRequested = true;
        if (script.flipOnlyMissingAfterFirst) control->onlyMissing = true;
        CategoryCoverCandidate c;
        c.categoryKey = path.toLower();
        co_return c;
    };
    calls.stored = [&](const cr::CoverTarget& t, const CategoryCoverCandidate&) { script.stored << t.categoryPath; };
    bool finished = false;
    // The captures live in the lambda object and not in the coroutine frame, so the lambda is kept
    // in a named variable that outlasts the run. Detaching a temporary would leave the captures
    // dangling.
    auto run = [&]() -> QCoro::Task<> {
        co_await cr::runCoverBackfill(targets, calls, control);
        finished = true;
    };
    detach(run());
    // Set only when the run returns normally, so a run that hangs or throws shows up here as a
    // timeout.
    QTRY_VERIFY(finished);
}

}  // namespace

struct FormCase {
    QString language;
    QString domain;
    QString reason;
    // None means that the form must be refused, with no entry built.
    std::optional<GrammarSupportEntry> expected;
};
Q_DECLARE_METATYPE(FormCase)

struct AuditCase {
    QString limit;
    QString language;
    bool forceAi = false;
    QString expected;  // compact JSON, or the failure text
};
Q_DECLARE_METATYPE(AuditCase)

struct TargetCase {
    QList<DeckSummary> decks;
    QStringList expected;
};
Q_DECLARE_METATYPE(TargetCase)

struct CoverRunCase {
    QStringList targets;
    QStringList covers;
    QStringList candidates;
    bool onlyMissing = true;
    QString cancelAt;
    int cancelIndex = -1;
    bool flipOnlyMissing = false;
    // Expected for the generated and the stored paths alike.
    QStringList generated;
    // Targets dealt with, skipped ones included, so it can be larger than the number generated.
    int done = 0;
};
Q_DECLARE_METATYPE(CoverRunCase)

struct PreviewRunCase {
    int decks = 0;
    // Deck numbers, not ids: deck 1 is the one with the id "d1".
    QSet<int> withPreview;
    int failAt = -1;  // the enqueue of this deck fails
    QStringList queued;
    int done = 0;
    bool failed = false;
};
Q_DECLARE_METATYPE(PreviewRunCase)

class TestAdminMediaRules : public QObject {
    Q_OBJECT

private slots:
    void formEntry_data() {
        QTest::addColumn<FormCase>("c");
        // The entry both accepted forms must produce, in normalised spelling. The display name
        // equals the domain, and the source is "manual" because it comes from the form.
        GrammarSupportEntry stored = mediaRulesEntry(QStringLiteral("French"), QStringLiteral("Past Tense"));
        stored.supported = true;
        stored.displayName = QStringLiteral("Past Tense");
        stored.source = QStringLiteral("manual");
        QTest::addRow("%s", "language and domain normalised as category segments, blank reason is none")
            << FormCase{QStringLiteral(" french "), QStringLiteral("past tense"), QStringLiteral("   "), stored};
        auto withReason = stored;
        withReason.reason = QStringLiteral("core");
        QTest::addRow("%s", "reason trimmed")
            << FormCase{QStringLiteral("French"), QStringLiteral("Past Tense"), QStringLiteral(" core "), withReason};
        QTest::addRow("%s", "empty domain is refused") << FormCase{QStringLiteral("French"), QStringLiteral("  "), {}, std::nullopt};
        QTest::addRow("%s", "empty language is refused") << FormCase{{}, QStringLiteral("Past Tense"), {}, std::nullopt};
    }
    void formEntry() {
        QFETCH(FormCase, c);
        // Whole entries are compared, so a field the case leaves alone, such as the id, must still
        // have its default value.
        QCOMPARE(gr::formEntry(c.language, c.domain, true, c.reason), c.expected);
    }

    void editKeepsReasonWhenBlank() {
        auto e = mediaRulesEntry(QStringLiteral("French"), QStringLiteral("Past Tense"), QStringLiteral("7"));
        e.reason = QStringLiteral("old");
        e.source = QStringLiteral("audit");
        // A blank reason keeps "old", so an edit cannot clear a reason by emptying the field; in a
        // new form the same blank means none. The id survives, while the source turns from "audit"
        // to "manual".
        const auto kept = gr::editedEntry(e, false, QStringLiteral("  "));
        QCOMPARE(kept.reason, std::optional<QString>(QStringLiteral("old")));
        QCOMPARE(kept.supported, false);
        QCOMPARE(kept.id, QStringLiteral("7"));
        QCOMPARE(kept.source, std::optional<QString>(QStringLiteral("manual")));
        QCOMPARE(gr::editedEntry(e, true, QStringLiteral(" new ")).reason, std::optional<QString>(QStringLiteral("new")));
    }

    void mergeReplacesIgnoringCaseAndSorts() {
        const QList<GrammarSupportEntry> list{mediaRulesEntry(QStringLiteral("Spanish"), QStringLiteral("Articles")),
                                              mediaRulesEntry(QStringLiteral("french"), QStringLiteral("past tense"), QStringLiteral("old")),
                                              mediaRulesEntry(QStringLiteral("French"), QStringLiteral("Articles"))};
        // The pair of language and domain is the key, compared without case. The entry with the id
        // "old" is replaced by the new one, spelling and id included, so the size stays 3; the
        // list then comes back sorted by language and domain.
        const auto merged = gr::mergeEntry(list, mediaRulesEntry(QStringLiteral("French"), QStringLiteral("Past Tense"), QStringLiteral("new")));
        QCOMPARE(merged.size(), 3);
        QStringList order;
        for (const auto& e : merged) order << e.language + QLatin1Char('/') + e.domain + QLatin1Char('/') + e.id;
        QCOMPARE(order, (QStringList{QStringLiteral("French/Articles/"), QStringLiteral("French/Past Tense/new"),
                                     QStringLiteral("Spanish/Articles/")}));
        // No entry has this key, so the list grows to four, and sorting puts Dutch before French.
        const auto appended = gr::mergeEntry(merged, mediaRulesEntry(QStringLiteral("Dutch"), QStringLiteral("Cases")));
        QCOMPARE(appended.first().language, QStringLiteral("Dutch"));
        // The entry passed in has no id while the one held has "new", so removal goes by language
        // and domain alone: four entries become three.
        QCOMPARE(gr::removeEntry(appended, mediaRulesEntry(QStringLiteral("FRENCH"), QStringLiteral("past tense"))).size(), 3);
    }

    void resultsAndChips() {
        const QList<GrammarAuditResult> results{result(QStringLiteral(" french "), QStringLiteral("PAST TENSE"), true),
                                                result(QStringLiteral("French"), QStringLiteral("Past Tense"), false),
                                                result(QStringLiteral("French"), QStringLiteral("Articles"), false),
                                                result(QStringLiteral("French"), QStringLiteral("Past Tense "), true)};
        // Blanks and case are ignored on both fields, so the first, second and fourth results
        // match. The one for Articles does not, and its failure must stay out of the issue count
        // of 1.
        const auto mine = gr::resultsForEntry(results, mediaRulesEntry(QStringLiteral("French"), QStringLiteral("Past Tense")));
        QCOMPARE(mine.size(), 3);
        QCOMPARE(gr::unsupportedCount(mine), 1);
        QCOMPARE(gr::checkedChipText(3), QStringLiteral("Checked: 3"));
        QCOMPARE(gr::issuesChipText(1), QStringLiteral("Deck issues: 1"));
        // Zero has its own wording on both chips: with nothing checked the text says so, and does
        // not show a count of 0.
        QCOMPARE(gr::checkedChipText(0), QStringLiteral("Not audited yet"));
        QCOMPARE(gr::issuesChipText(0), QStringLiteral("No deck issues"));
        GrammarAuditIssue issue;
        issue.issueType = QStringLiteral("unsupported_domain");
        QVERIFY(gr::offersSupportActions(issue));
        QCOMPARE(gr::issueTypeLabel(issue.issueType), QStringLiteral("unsupported domain"));
        issue.issueType = QStringLiteral("wrong_domain");
        QVERIFY(!gr::offersSupportActions(issue));
        issue.language = QStringLiteral("French");
        issue.domain = QStringLiteral("Subjunctive");
        issue.reason = QStringLiteral("why");
        // An entry made from an issue carries the source "audit", unlike the "manual" of the form
        // and the edit, and takes the reason over from the issue.
        const auto fromIssue = gr::entryFromIssue(issue, true);
        QCOMPARE(fromIssue.source, std::optional<QString>(QStringLiteral("audit")));
        QCOMPARE(fromIssue.reason, issue.reason);
        QCOMPARE(gr::resolutionFor(true), QStringLiteral("marked_supported"));
        QCOMPARE(gr::resolutionFor(false), QStringLiteral("marked_unsupported"));
    }

    void auditRequest_data() {
        QTest::addColumn<AuditCase>("c");
        // The limit is held between 1 and 1000, so 0 becomes 1. A blank language and a force flag
        // that is off leave their keys out altogether; they are not sent as null or false.
        QTest::addRow("%s", "limit 0 sends 1, no language, no force key") << AuditCase{QStringLiteral("0"), {}, false, QStringLiteral(R"({"limit":1})")};
        QTest::addRow("%s", "5000 sends 1000") << AuditCase{QStringLiteral("5000"), QStringLiteral("  "), false, QStringLiteral(R"({"limit":1000})")};
        // A blank limit means the default of 200, not the lower bound of 1.
        QTest::addRow("%s", "empty sends 200; language normalised; force last")
            << AuditCase{QStringLiteral(" "), QStringLiteral("french"), true,
                         QStringLiteral(R"({"limit":200,"language":"French","force_ai":true})")};
        QTest::addRow("%s", "not a whole number") << AuditCase{QStringLiteral("12.5"), {}, false, QStringLiteral("Limit must be a whole number.")};
    }
    void auditRequest() {
        QFETCH(AuditCase, c);
        QString got;
        // The refusal's message goes into the same string as a built request, so one expected text
        // serves both outcomes, and a wrong outcome shows up in the comparison.
        try {
            got = json::dumpText(gr::auditRequest(c.limit, c.language, c.forceAi));
        } catch (const AdminFormatError& e) {
            got = QString::fromUtf8(e.what());
        }
        QCOMPARE(got, c.expected);
    }

    void targets_data() {
        QTest::addColumn<TargetCase>("c");
        const QString food = QStringLiteral("Languages > French > Vocabulary > Food");
        // A path of four segments gives four targets, one for each prefix. The first three are
        // kept as they are; the fourth loses its language segment, so "Languages > French >
        // Vocabulary > Food" becomes "Languages > Vocabulary > Food".
        QTest::addRow("%s", "every prefix; a language path shares its language-free cover")
            << TargetCase{{mediaRulesDeck(QStringLiteral("a"), food)},
                          {QStringLiteral("Languages"), QStringLiteral("Languages > French"),
                           QStringLiteral("Languages > French > Vocabulary"), QStringLiteral("Languages > Vocabulary > Food")}};
        // Eight prefixes give six targets: "Languages" is common to both decks, and both Food
        // paths become the same one without a language. Only Spanish and its Vocabulary are new.
        QTest::addRow("%s", "a second language adds two and shares the fourth")
            << TargetCase{{mediaRulesDeck(QStringLiteral("a"), food), mediaRulesDeck(QStringLiteral("b"), QStringLiteral("Languages > Spanish > Vocabulary > Food"))},
                          {QStringLiteral("Languages"), QStringLiteral("Languages > French"),
                           QStringLiteral("Languages > French > Vocabulary"), QStringLiteral("Languages > Spanish"),
                           QStringLiteral("Languages > Spanish > Vocabulary"), QStringLiteral("Languages > Vocabulary > Food")}};
        // The Art deck comes last in the input and first in the output, so the result is sorted
        // and does not follow the decks. A path sorts before the longer ones that start with it.
        QTest::addRow("%s", "empty category gives none; code-unit order puts upper case first")
            << TargetCase{{mediaRulesDeck(QStringLiteral("a"), std::nullopt), mediaRulesDeck(QStringLiteral("b"), QStringLiteral("Science > Biology")),
                           mediaRulesDeck(QStringLiteral("c"), QStringLiteral("Art"))},
                          {QStringLiteral("Art"), QStringLiteral("Science"), QStringLiteral("Science > Biology")}};
        QTest::addRow("%s", "no decks, no targets") << TargetCase{{}, {}};
    }
    void targets() {
        QFETCH(TargetCase, c);
        const auto targets = cr::buildTargets(c.decks);
        QCOMPARE(paths(targets), c.expected);
        // The name shown is the last segment of the path, for instance "Food", so it can repeat
        // between targets while the path cannot.
        for (const auto& t : targets) QCOMPARE(t.displayName, t.categoryPath.split(QStringLiteral(" > ")).last());
    }

    void runDecksCountSharedOnce() {
        // Has the id of a deck in the first list but another topic, to show which of the two
        // versions survives.
        auto later = mediaRulesDeck(QStringLiteral("a"), QStringLiteral("Art"), QStringLiteral("later"));
        const auto decks = cr::runDecks({mediaRulesDeck(QStringLiteral("a"), QStringLiteral("Art")), mediaRulesDeck(QStringLiteral("b"), QStringLiteral("Art"))},
                                        {mediaRulesDeck(QStringLiteral("c"), QStringLiteral("Art")), later});
        // Four decks with one shared id make three. The version from the second list wins but
        // takes the place of the first, so the order is a, b, c.
        QCOMPARE(decks.size(), 3);
        QCOMPARE(decks[0].topic, QStringLiteral("later"));
        QCOMPARE(decks[2].deckId, QStringLiteral("c"));
    }

    void coverRun_data() {
        QTest::addColumn<CoverRunCase>("c");
        const QStringList abc{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
        // A has a cover and B a candidate waiting for a decision, so only C is generated. Skipped
        // targets still count, which brings the progress to 3 of 3.
        QTest::addRow("%s", "only missing skips a cover and a pending candidate, counts all")
            << CoverRunCase{abc, {QStringLiteral("A")}, {QStringLiteral("B")}, true, {}, -1, false, {QStringLiteral("C")}, 3};
        QTest::addRow("%s", "switch off regenerates every target")
            << CoverRunCase{abc, {QStringLiteral("A")}, {QStringLiteral("B")}, false, {}, -1, false, abc, 3};
        // Index 1 is B. The stop arrives while B is being generated; its result is kept and
        // counted as the second, and C is not started.
        QTest::addRow("%s", "stop during a generation: stored and counted, then the run ends")
            << CoverRunCase{abc, {}, {}, true, QStringLiteral("generate"), 1, false, {QStringLiteral("A"), QStringLiteral("B")}, 2};
        // The stop arrives while B is being checked, so A is the only target generated and the
        // count remains 1.
        QTest::addRow("%s", "stop during the state check: that target is neither generated nor counted")
            << CoverRunCase{abc, {}, {}, true, QStringLiteral("check"), 1, false, {QStringLiteral("A")}, 1};
        // The run starts with the switch off, so A is regenerated despite its cover. That first
        // generation turns the switch on, and B and C are then skipped but counted.
        QTest::addRow("%s", "turning the switch on mid-run applies from the next target")
            << CoverRunCase{abc, {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, {}, false, {}, -1, true,
                            {QStringLiteral("A")}, 3};
        QTest::addRow("%s", "no targets ends at once") << CoverRunCase{{}, {}, {}, true, {}, -1, false, {}, 0};
    }
    void coverRun() {
        QFETCH(CoverRunCase, c);
        QList<cr::CoverTarget> targets;
        for (const auto& p : c.targets) targets.append({p, p});
        CoverScript script;
        script.covers = QSet<QString>(c.covers.begin(), c.covers.end());
        script.candidates = QSet<QString>(c.candidates.begin(), c.candidates.end());
        script.cancelAt = c.cancelAt;
        script.cancelIndex = c.cancelIndex;
        script.flipOnlyMissingAfterFirst = c.flipOnlyMissing;
        // Held by the test and the run together. The flags are read during the run, which is how a
        // stop or a flipped switch takes effect midway, and the progress is read back from it
        // afterwards.
        auto control = std::make_shared<cr::RunControl>();
        control->onlyMissing = c.onlyMissing;
        runCovers(targets, script, control);
        QCOMPARE(script.generated, c.generated);
        // The same list as above: each candidate that was generated must also be handed on,
        // including the one finished after a stop.
        QCOMPARE(script.stored, c.generated);
        QCOMPARE(control->done, c.done);
    }

    void previewRun_data() {
        QTest::addColumn<PreviewRunCase>("c");
        QTest::addRow("%s", "every deck has a preview: nothing queued, done equals total")
            << PreviewRunCase{3, {0, 1, 2}, -1, {}, 3, false};
        QTest::addRow("%s", "only the decks without a preview are queued")
            << PreviewRunCase{3, {1}, -1, {QStringLiteral("d0"), QStringLiteral("d2")}, 3, false};
        // The fifth deck has the number 4. Decks d0 to d3 are queued and counted, the failing one
        // is not counted, and d5 is never tried, so the progress stays at 4 of 6.
        QTest::addRow("%s", "failure on the fifth deck keeps four queued and the count at 4")
            << PreviewRunCase{6, {}, 4, {QStringLiteral("d0"), QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")}, 4, true};
    }
    void previewRun() {
        QFETCH(PreviewRunCase, c);
        QList<DeckSummary> decks;
        for (int i = 0; i < c.decks; ++i) decks << mediaRulesDeck(QStringLiteral("d%1").arg(i), QStringLiteral("Art"));
        QStringList queued;
        cr::PreviewRunCalls calls;
        // Turns the id back into its number by cutting off the leading "d", so "d2" is looked up
        // as 2.
        calls.hasPreview = [&](DeckSummary d) -> QCoro::Task<bool> { co_return c.withPreview.contains(d.deckId.mid(1).toInt()); };
        calls.enqueue = [&](DeckSummary d) -> QCoro::Task<> {
            // Thrown before the id is recorded, so the failing deck does not appear among the
            // queued ones.
            if (d.deckId.mid(1).toInt() == c.failAt) throw std::runtime_error("Exception: queue full");
            queued << d.deckId;
            co_return;
        };
        auto control = std::make_shared<cr::RunControl>();
        control->total = c.decks;
        bool finished = false;
        bool failed = false;
        auto run = [&]() -> QCoro::Task<> {
            // The exception surfaces at the co_await and is caught inside the coroutine, as a
            // detached task has no caller to receive it. The finished flag is set after either
            // outcome, so a failure does not end in a timeout.
            try {
                co_await cr::runPreviewBackfill(decks, calls, control);
            } catch (const std::exception&) {
                failed = true;
            }
            finished = true;
        };
        detach(run());
        QTRY_VERIFY(finished);
        QCOMPARE(queued, c.queued);
        QCOMPARE(control->done, c.done);
        QCOMPARE(failed, c.failed);
        QCOMPARE(cr::progressText(control->done, control->total), QStringLiteral("%1 / %2").arg(c.done).arg(c.decks));
    }

    void duplicateDecksQueueOnce() {
        // The same deck twice in one run (a fault upstream) still gets one job.
        QStringList queued;
        cr::PreviewRunCalls calls;
        // The check keeps reporting that there is no preview, even after the first job is queued,
        // so only the run's own record of the ids it has handled can prevent a second one.
        calls.hasPreview = [](DeckSummary) -> QCoro::Task<bool> { co_return false; };
        calls.enqueue = [&](DeckSummary d) -> QCoro::Task<> {
            queued << d.deckId;
            co_return;
        };
        auto control = std::make_shared<cr::RunControl>();
        bool finished = false;
        const QList<DeckSummary> twice{mediaRulesDeck(QStringLiteral("x"), {}), mediaRulesDeck(QStringLiteral("x"), {})};
        auto run = [&]() -> QCoro::Task<> {
            co_await cr::runPreviewBackfill(twice, calls, control);
            finished = true;
        };
        detach(run());
        QTRY_VERIFY(finished);
        QCOMPARE(queued, QStringList{QStringLiteral("x")});
        // The repeated deck is counted although no job was made for it, so the progress still
        // reaches the length of the list.
        QCOMPARE(control->done, 2);
    }

    void statusLabels() {
        // With the second argument true in both of these lines, the first decides: a waiting
        // candidate outranks an approved cover.
        QCOMPARE(cr::coverStatusLabel(cr::coverStatus(true, true)), QStringLiteral("Pending"));
        QCOMPARE(cr::coverStatusLabel(cr::coverStatus(false, true)), QStringLiteral("Approved"));
        QCOMPARE(cr::coverStatusLabel(cr::coverStatus(false, false)), QStringLiteral("Missing"));
    }
};

TIVORN_TEST_MAIN(TestAdminMediaRules)
#include "test_admin_media_rules.moc"
