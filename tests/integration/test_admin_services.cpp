// The administration services against the local gateway: every user action seen in the stored
// user record, non-owners refused by the functions and the policies, topic policy and grammar
// rows read and written in the order the console relies on.

#include "fakes.h"
#include "gateway_accounts.h"
#include "test_checks.h"
#include "wait_task.h"

#include "services/api_config.h"
#include "services/grammar_support_service.h"
#include "services/study_goal_service.h"
#include "services/supabase_admin_service.h"
#include "services/supabase_deck_service.h"
#include "services/topic_policy_service.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "supabase/supabase_functions.h"

#include <QSqlQuery>
#include <QTest>
#include "test_main.h"

using testsupport::failureOf;

class TestAdminServices final : public QObject {
    Q_OBJECT

    GatewayFixture m_gateway{QStringLiteral(TIVORN_BACKEND_BIN)};
    SupabaseClient* m_owner = nullptr;
    SupabaseClient* m_learner = nullptr;
    QString m_learnerId;

    SupabaseClient* signedUp(const QString& email) { return testsupport::signUpClient(m_gateway, email, this).client; }

    QVariant scalar(const QString& sql, const QVariantList& values = {}) {
        QSqlDatabase db = m_gateway.cluster().connect();
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant& v : values) q.addBindValue(v);
        if (!q.exec() || !q.next()) return {};
        return q.value(0);
    }

    QVariant learnerMeta(const QString& column, const QString& key) {
        return scalar(QStringLiteral("SELECT %1 ->> '%2' FROM auth.users WHERE id = ?::uuid").arg(column, key), {m_learnerId});
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_gateway.start(), qPrintable(m_gateway.error()));
        ApiConfig::setValues({{"SUPABASE_URL", m_gateway.url().toString()}, {"SUPABASE_ANON_KEY", m_gateway.anonKey()}});
        m_owner = signedUp(QStringLiteral("owner@example.test"));
        QVERIFY2(m_gateway.setAppRole(QStringLiteral("owner@example.test"), QStringLiteral("owner")), qPrintable(m_gateway.error()));
        testsupport::waitTask(m_owner->auth().refreshSession());
        m_learner = signedUp(QStringLiteral("learner@example.test"));
        m_learnerId = m_learner->auth().currentSession()->userId();
    }

    // --- Users --------------------------------------------------------------------------------

    void ownerListsUsersAndEachActionReachesTheRecord() {
        SupabaseAdminService admin(m_owner);
        const QList<AdminUserSummary> users = testsupport::waitTask(admin.fetchUsers());
        QCOMPARE(users.size(), 2);
        const auto learner = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.id == m_learnerId; });
        QVERIFY(learner != users.end());
        QCOMPARE(learner->email, QStringLiteral("learner@example.test"));
        QCOMPARE(learner->role, QStringLiteral("free"));
        QVERIFY(!learner->allowBackendGeneration);

        // Any whole number is stored as sent, a negative one too.
        testsupport::waitTask(admin.setUserTokenBalance(-5, m_learnerId));
        QCOMPARE(learnerMeta("raw_user_meta_data", "balance_tokens").toString(), QStringLiteral("-5"));
        testsupport::waitTask(admin.setUserTokenBalance(321, m_learnerId));
        QCOMPARE(learnerMeta("raw_user_meta_data", "balance_tokens").toString(), QStringLiteral("321"));
        testsupport::waitTask(admin.resetUserSpend(m_learnerId));
        QCOMPARE(learnerMeta("raw_user_meta_data", "total_spend_usd").toString(), QStringLiteral("0"));
        testsupport::waitTask(admin.setUserBackendAccess(true, m_learnerId));
        QCOMPARE(learnerMeta("raw_app_meta_data", "allow_backend_generation").toString(), QStringLiteral("true"));
        testsupport::waitTask(admin.updateUserRole(UserRole::Subscriber, m_learnerId));
        QCOMPARE(learnerMeta("raw_app_meta_data", "role").toString(), QStringLiteral("subscriber"));

        testsupport::waitTask(admin.updateUserNote(QStringLiteral("Asked for a refund"), m_learnerId));
        const AdminUserActivity activity = testsupport::waitTask(admin.fetchUserActivity(m_learnerId));
        QCOMPARE(activity.note, QStringLiteral("Asked for a refund"));
        QVERIFY(activity.decks.isEmpty());

        testsupport::waitTask(admin.setUserDisabled(true, m_learnerId));
        const QList<AdminUserSummary> after = testsupport::waitTask(admin.fetchUsers());
        const auto disabled = std::find_if(after.begin(), after.end(), [&](const auto& u) { return u.id == m_learnerId; });
        QVERIFY(disabled->isDisabled(Timestamp::nowUtc()));
        QVERIFY(disabled->parsedRole() == UserRole::Subscriber);
        QCOMPARE(disabled->balanceTokens, 321);
        testsupport::waitTask(admin.setUserDisabled(false, m_learnerId));
        QVERIFY(learnerMeta("raw_app_meta_data", "role").isValid());
        QVERIFY(scalar(QStringLiteral("SELECT banned_until FROM auth.users WHERE id = ?::uuid"), {m_learnerId}).isNull());

        testsupport::waitTask(admin.sendPasswordReset(std::nullopt, m_learnerId));
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM auth.outbox WHERE kind = 'recovery' AND recipient = ?"),
                        {QStringLiteral("learner@example.test")})
                     .toInt(),
                 1);
        QCOMPARE(failureOf(admin.sendPasswordReset(QStringLiteral("someone@else.test"), m_learnerId)),
                 QStringLiteral("The email does not match this user."));
    }

    void nonOwnerIsRefusedByTheFunctions() {
        // Disabling the account above ended its sessions.
        testsupport::waitTask(m_learner->auth().signInWithPassword(QStringLiteral("learner@example.test"), testsupport::kAccountPassword));
        SupabaseAdminService asLearner(m_learner);
        QCOMPARE(failureOf(asLearner.fetchUsers()), QStringLiteral("Only owners can manage users."));
        QCOMPARE(failureOf(asLearner.setUserTokenBalance(999999, m_learnerId)), QStringLiteral("Only owners can manage users."));
        QCOMPARE(learnerMeta("raw_user_meta_data", "balance_tokens").toString(), QStringLiteral("321"));

        // A request that claims the owner role in a token signed with another secret.
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        SupabaseClient anonymous(m_gateway.url(), m_gateway.anonKey(), options);
        const QByteArray header = QByteArrayLiteral(R"({"alg":"HS256","typ":"JWT"})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QByteArray claims = QByteArray::fromStdString(
            Json{{"sub", m_learnerId}, {"role", "authenticated"}, {"exp", 4102444800}, {"app_metadata", {{"role", "owner"}}}}.dump())
                                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QByteArray forged = header + '.' + claims + ".c2lnbmF0dXJl";
        const QString failure = failureOf(anonymous.functions().invoke(
            QStringLiteral("admin-user"), Json{{"action", "set_tokens"}, {"user_id", m_learnerId}, {"tokens", 5}},
            {{"Authorization", "Bearer " + forged}}));
        QVERIFY2(failure != QStringLiteral("<no failure>"), qPrintable(failure));
        QCOMPARE(learnerMeta("raw_user_meta_data", "balance_tokens").toString(), QStringLiteral("321"));
    }

    // --- Topic policy -------------------------------------------------------------------------

    void topicPolicyRulesKeepOneOrder() {
        FakeClock clock(*Timestamp::parse(u"2026-05-01T08:00:00Z"));
        TopicPolicyService policy(m_owner, &clock);
        TopicPolicyRule rule;
        rule.pattern = QStringLiteral("war");
        rule.priority = 10;
        rule.enabled = true;
        const TopicPolicyRule first = testsupport::waitTask(policy.upsertRule(rule));
        const TopicPolicyRule second = testsupport::waitTask(policy.upsertRule(rule));
        QVERIFY(!first.id.isEmpty());
        QVERIFY(first.id != second.id);  // a rule without an id is a new row each time

        TopicPolicyRule edited = first;
        edited.pattern = QStringLiteral("Battle");
        edited.ruleType = QStringLiteral("warn");
        edited.reason = QStringLiteral("Sensitive");
        const TopicPolicyRule stored = testsupport::waitTask(policy.upsertRule(edited));
        QCOMPARE(stored.id, first.id);
        QCOMPARE(stored.reason, QStringLiteral("Sensitive"));

        TopicPolicyRule top;
        top.pattern = QStringLiteral("gore");
        top.priority = 90;
        testsupport::waitTask(policy.upsertRule(top));

        // The server's order stands: priority descending, then the newest first, a rule without a
        // priority last ("Battle" is made the older of the two at priority 10).
        QVERIFY(m_gateway.exec(QStringLiteral("UPDATE public.topic_policy_rules SET created_at = now() - interval '1 hour' "
                                              "WHERE id = '%1'").arg(first.id)));
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.topic_policy_rules (pattern, priority) VALUES ('aardvark', NULL)")));
        const QList<TopicPolicyRule> rules = testsupport::waitTask(policy.fetchRules());
        QStringList order;
        for (const auto& r : rules) order.append(r.pattern);
        QCOMPARE(order, (QStringList{"gore", "war", "Battle", "aardvark"}));
        QVERIFY(!rules[0].enabled);
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.topic_policy_rules WHERE pattern = 'aardvark'")));

        // The policies hide the rules from a learner, whose delete removes nothing; the owner's
        // goes through.
        TopicPolicyService asLearner(m_learner);
        failureOf(asLearner.deleteRule(second.id));
        QCOMPARE(testsupport::waitTask(policy.fetchRules()).size(), 3);
        testsupport::waitTask(policy.deleteRule(second.id));
        QCOMPARE(testsupport::waitTask(policy.fetchRules()).size(), 2);
        QVERIFY(testsupport::waitTask(asLearner.fetchRules()).isEmpty());
    }

    void decisionsAndPrompts() {
        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.topic_policy_decisions (topic, decision, created_at) "
                                              "SELECT 'topic ' || g, 'block', now() - g * interval '1 minute' "
                                              "FROM generate_series(1, 85) g")));
        TopicPolicyService policy(m_owner);
        const QList<TopicPolicyDecision> decisions = testsupport::waitTask(policy.fetchDecisions());
        QCOMPARE(decisions.size(), 80);
        QCOMPARE(decisions.first().topic, QStringLiteral("topic 1"));
        testsupport::waitTask(policy.deleteDecision(decisions.first().id));
        QCOMPARE(testsupport::waitTask(policy.fetchDecisions()).first().topic, QStringLiteral("topic 2"));

        QCOMPARE(testsupport::waitTask(policy.fetchActivePrompt()), std::nullopt);
        TopicPolicyPrompt prompt{QString(), TopicPolicyPrompt::kDefaultName, QStringLiteral("Be careful"), true,
                                 QStringLiteral("1")};
        testsupport::waitTask(policy.savePrompt(prompt));
        prompt.prompt = QStringLiteral("Be very careful");
        const TopicPolicyPrompt saved = testsupport::waitTask(policy.savePrompt(prompt));
        QCOMPARE(saved.prompt, QStringLiteral("Be very careful"));
        QCOMPARE(testsupport::waitTask(policy.fetchActivePrompt())->prompt, QStringLiteral("Be very careful"));
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.topic_policy_prompts")).toInt(), 1);

        prompt.enabled = false;
        testsupport::waitTask(policy.savePrompt(prompt));
        QCOMPARE(testsupport::waitTask(policy.fetchActivePrompt()), std::nullopt);
    }

    // --- Writes that find no row ------------------------------------------------------------

    // A delete (or an issue's resolving) that changes no row: done when the row is gone already,
    // refused when it is still there. "keep" rows hold the row with a trigger that skips every
    // delete and update of the table; the others are refused by the access rules.
    void writeThatChangesNoRow_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("insert");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("refusal");
        QTest::addRow("rule") << "rule" << "topic_policy_rules" << "INSERT INTO public.topic_policy_rules (pattern) VALUES ('x') RETURNING id"
                              << true << "The rule was not deleted: you may not delete it.";
        QTest::addRow("decision") << "decision" << "topic_policy_decisions"
                                  << "INSERT INTO public.topic_policy_decisions (topic, decision) VALUES ('x', 'block') RETURNING id"
                                  << true << "The decision was not deleted: you may not delete it.";
        QTest::addRow("grammar entry") << "entry" << "language_grammar_domains"
                                       << "INSERT INTO public.language_grammar_domains (language, domain) VALUES ('Welsh', 'Mutations') RETURNING id"
                                       << true << "The entry was not deleted: you may not delete it.";
        QTest::addRow("issue resolved") << "issue" << "grammar_audit_issues"
                                        << "INSERT INTO public.grammar_audit_issues (language, domain, issue_type, status) "
                                           "VALUES ('Welsh', 'Mutations', 'gap', 'open') RETURNING id"
                                        << true << "The issue was not resolved: you may not change it.";
        QTest::addRow("goal") << "goal" << "user_goals"
                              << QStringLiteral("INSERT INTO public.user_goals (user_id, goal_text) VALUES ('%1', 'Welsh') RETURNING id").arg(m_learnerId)
                              << true << "The goal was not deleted: you are not allowed to delete it.";
        QTest::addRow("deck") << "deck" << "decks" << "INSERT INTO public.decks (topic, visibility) VALUES ('x', 'public') RETURNING id"
                              << true << "Deck %1 was not deleted: you are not allowed to delete it.";
        QTest::addRow("deck, learner") << "learner deck" << "decks"
                                       << "INSERT INTO public.decks (topic, visibility) VALUES ('x', 'public') RETURNING id" << false
                                       << "Deck %1 was not deleted: you are not allowed to delete it.";
        QTest::addRow("master") << "master" << "deck_masters" << "INSERT INTO public.deck_masters (topic) VALUES ('x') RETURNING id"
                                << true << "Master %1 was not deleted: you are not allowed to delete it.";
        QTest::addRow("master, learner") << "learner master" << "deck_masters"
                                         << "INSERT INTO public.deck_masters (topic) VALUES ('x') RETURNING id" << false
                                         << "Master %1 was not deleted: you are not allowed to delete it.";
    }
    void writeThatChangesNoRow() {
        QFETCH(QString, kind);
        QFETCH(QString, table);
        QFETCH(QString, insert);
        QFETCH(bool, keep);
        QFETCH(QString, refusal);
        const auto run = [&](const QString& id) -> QString {
            if (kind == u"rule") return failureOf(TopicPolicyService(m_owner).deleteRule(id));
            if (kind == u"decision") return failureOf(TopicPolicyService(m_owner).deleteDecision(id));
            if (kind == u"entry") {
                GrammarSupportEntry entry;
                entry.language = QStringLiteral("Welsh");
                entry.domain = QStringLiteral("Mutations");
                return failureOf(GrammarSupportService(m_owner).deleteSupport(entry));
            }
            if (kind == u"issue") {
                GrammarAuditIssue issue;
                issue.id = id;
                return failureOf(GrammarSupportService(m_owner).resolveIssue(issue, QStringLiteral("ignored")));
            }
            if (kind == u"goal") return failureOf(StudyGoalService(m_learner).deleteGoal(id));
            SupabaseClient* client = kind.startsWith(u"learner") ? m_learner : m_owner;
            if (kind.endsWith(u"deck")) return failureOf(SupabaseDeckService(client).deleteDeck(id));
            return failureOf(SupabaseDeckService(client).deleteMasterDecks(id));
        };
        const auto rowsWith = [&](const QString& id) {
            return scalar(QStringLiteral("SELECT count(*) FROM public.%1 WHERE id = ?").arg(table), {id}).toInt();
        };
        QVERIFY(m_gateway.exec(QStringLiteral("CREATE OR REPLACE FUNCTION public.skip_row_change() RETURNS trigger "
                                              "LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$")));

        // Deleted elsewhere first: the list may drop it.
        const QString gone = scalar(insert).toString();
        QVERIFY(!gone.isEmpty());
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.%1 WHERE id = ?").arg(table), {gone}));
        QCOMPARE(run(gone), QStringLiteral("<no failure>"));

        // Still there: refused and said so.
        const QString kept = scalar(insert).toString();
        if (keep)
            QVERIFY(m_gateway.exec(QStringLiteral("CREATE TRIGGER skip_row_change BEFORE DELETE OR UPDATE ON public.%1 "
                                                  "FOR EACH ROW EXECUTE FUNCTION public.skip_row_change()").arg(table)));
        const QString failure = run(kept);
        if (keep) QVERIFY(m_gateway.exec(QStringLiteral("DROP TRIGGER skip_row_change ON public.%1").arg(table)));
        QCOMPARE(failure, refusal.contains(u"%1") ? refusal.arg(kept) : refusal);
        QCOMPARE(rowsWith(kept), 1);
        if (kind == u"issue")
            QCOMPARE(scalar(QStringLiteral("SELECT status FROM public.grammar_audit_issues WHERE id = ?"), {kept}).toString(),
                     QStringLiteral("open"));
        QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.%1 WHERE id = ?").arg(table), {kept}));
    }

    // --- Grammar ------------------------------------------------------------------------------

    void grammarSupportIssuesAndExclusions() {
        GrammarSupportService grammar(m_owner);
        GrammarSupportEntry entry;
        entry.language = QStringLiteral("French");
        entry.domain = QStringLiteral("Verbs");
        entry.supported = true;
        testsupport::waitTask(grammar.upsertSupport(entry));
        entry.id = QStringLiteral("some-other-id");
        entry.supported = false;
        entry.reason = QStringLiteral("Too hard");
        const GrammarSupportEntry replaced = testsupport::waitTask(grammar.upsertSupport(entry));
        QVERIFY(!replaced.supported);
        entry.language = QStringLiteral("Spanish_x");
        testsupport::waitTask(grammar.upsertSupport(entry));

        QCOMPARE(testsupport::waitTask(grammar.fetchSupport(QStringLiteral("   "))).size(), 2);
        const QList<GrammarSupportEntry> french = testsupport::waitTask(grammar.fetchSupport(QStringLiteral(" french ")));
        QCOMPARE(french.size(), 1);
        QCOMPARE(french[0].reason, QStringLiteral("Too hard"));
        // Descending by language: Spanish_x before French.
        QCOMPARE(testsupport::waitTask(grammar.fetchSupport(std::nullopt)).first().language, QStringLiteral("Spanish_x"));
        testsupport::waitTask(grammar.deleteSupport(french[0]));
        QCOMPARE(testsupport::waitTask(grammar.fetchSupport(std::nullopt)).size(), 1);

        QVERIFY(m_gateway.exec(QStringLiteral(
            "INSERT INTO public.grammar_audit_issues (language, domain, issue_type, status, created_at) VALUES "
            "('French', 'Verbs', 'mismatch', 'open', now()), ('French', 'Nouns', 'gap', 'resolved', now() - interval '1 day'), "
            "('German', 'Cases', 'gap', 'open', now() - interval '2 days')")));
        QCOMPARE(testsupport::waitTask(grammar.fetchIssues(std::nullopt, false)).size(), 3);
        const QList<GrammarAuditIssue> open = testsupport::waitTask(grammar.fetchIssues(QStringLiteral("FRENCH"), true));
        QCOMPARE(open.size(), 1);
        testsupport::waitTask(grammar.resolveIssue(open[0], QStringLiteral("Moved")));
        QVERIFY(testsupport::waitTask(grammar.fetchIssues(QStringLiteral("French"), true)).isEmpty());
        QCOMPARE(scalar(QStringLiteral("SELECT resolution FROM public.grammar_audit_issues WHERE id = ?"), {open[0].id}).toString(),
                 QStringLiteral("Moved"));

        QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.grammar_audit_results (deck_id, language, domain, supported, checked_at) "
                                              "VALUES ('d1', 'French', 'Verbs', true, now() - interval '1 hour'), "
                                              "('d2', 'French', 'Verbs', false, now())")));
        const QList<GrammarAuditResult> results = testsupport::waitTask(grammar.fetchResults(QStringLiteral("french")));
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].deckId, QStringLiteral("d2"));

        testsupport::waitTask(grammar.upsertTopicOverride(QStringLiteral("Verbs"), QStringLiteral("French"), std::nullopt,
                                                          QStringLiteral("Past tense")));
        testsupport::waitTask(grammar.upsertTopicOverride(QStringLiteral("Verbs"), QStringLiteral("French"),
                                                          QStringLiteral("m1"), QStringLiteral("Past tense")));
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM public.grammar_topic_overrides")).toInt(), 1);

        GrammarSupportService asLearner(m_learner);
        QVERIFY(testsupport::waitTask(asLearner.fetchSupport(std::nullopt)).isEmpty());
        QVERIFY(failureOf(asLearner.upsertSupport(entry)) != QStringLiteral("<no failure>"));
    }

    // The language filter of the three grammar lists is an ILIKE pattern: case is ignored, and
    // "%" and "_" are wildcards.
    void grammarLanguageFilterIsAPatternIgnoringCase_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("languages");
        QTest::addRow("other case, underscore any one") << " pt_br " << QStringList{"Pt_BR", "PtXBR"};
        QTest::addRow("percent any run") << "100%" << QStringList{"100%", "1000"};
        QTest::addRow("percent alone") << "%" << QStringList{"Pt_BR", "PtXBR", "100%", "1000", "Cz"};
        QTest::addRow("underscore alone") << "_" << QStringList{};
        QTest::addRow("no wildcard is the whole word") << "cz" << QStringList{"Cz"};
    }
    void grammarLanguageFilterIsAPatternIgnoringCase() {
        QFETCH(QString, typed);
        QFETCH(QStringList, languages);
        const QStringList stored{"Pt_BR", "PtXBR", "100%", "1000", "Cz"};
        for (const QString& language : stored) {
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.language_grammar_domains (language, domain) VALUES (?, 'Filter')"),
                                   {language}));
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.grammar_audit_issues (language, domain, issue_type, status) "
                                                  "VALUES (?, 'Filter', 'gap', 'open')"),
                                   {language}));
            QVERIFY(m_gateway.exec(QStringLiteral("INSERT INTO public.grammar_audit_results (deck_id, language, domain, supported) "
                                                  "VALUES ('filter-deck', ?, 'Filter', true)"),
                                   {language}));
        }
        GrammarSupportService grammar(m_owner);
        const auto languagesOf = [](const auto& rows) {
            QStringList found;
            for (const auto& row : rows)
                if (row.domain == QLatin1String("Filter")) found << row.language;  // other tests' rows aside
            found.sort();
            return found;
        };
        languages.sort();
        const QStringList support = languagesOf(testsupport::waitTask(grammar.fetchSupport(typed)));
        const QStringList issues = languagesOf(testsupport::waitTask(grammar.fetchIssues(typed, true)));
        const QStringList results = languagesOf(testsupport::waitTask(grammar.fetchResults(typed)));
        for (const char* table : {"language_grammar_domains", "grammar_audit_issues", "grammar_audit_results"})
            QVERIFY(m_gateway.exec(QStringLiteral("DELETE FROM public.%1 WHERE domain = 'Filter'").arg(QLatin1String(table))));
        QCOMPARE(support, languages);
        QCOMPARE(issues, languages);
        QCOMPARE(results, languages);
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAdminServices)
#include "test_admin_services.moc"
