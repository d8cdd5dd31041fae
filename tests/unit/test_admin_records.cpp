// Readers and payloads of the administration records: users and their activity, topic policy
// rules and prompts, grammar support rows.

#include "models/admin_user.h"
#include "models/grammar_support.h"
#include "models/topic_policy.h"
#include "platform/json.h"
#include "services/supabase_admin_service.h"
#include "services/topic_policy_service.h"
#include "services/api_config.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"
#include "test_checks.h"
#include "wait_task.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTest>
#include "test_main.h"

#include <memory>
#include <stdexcept>

namespace {

// Takes a callable so that plain readers and calls that wait on a task can be checked alike. The
// marker differs from each expected message, so a call that doesn't throw shows as a mismatch.
QString recordsFailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

// A fixed clock keeps the ban checks and the updated_at and created_at values repeatable. Payloads
// write it with milliseconds, as 10:00:00.000Z.
const Timestamp kRecordsNow = *Timestamp::parse(u"2026-03-05T10:00:00Z");

// Hands out numbered access tokens and records the bodies and Authorization headers that the two
// user functions receive.
class FakeUserFunctions {
public:
    // The body is kept as raw bytes, so the test can parse it and compare the order of its keys as
    // well as their values.
    struct Call {
        QString function;
        QByteArray body;
        QByteArray authorization;
    };
    // Requests to the two user functions in order of arrival. Token requests are not listed here;
    // they only raise the counter below.
    QList<Call> calls;
    // Doubles as the number of the latest token: after two token requests the valid one is
    // access-2.
    int tokens = 0;

    // Must succeed before url() or client() is used, because the port is 0 until then. Listening
    // on port 0 lets the system pick a free one, so parallel runs don't collide. The handlers
    // capture this object, which has to stay alive while the server can still receive requests.
    bool start() {
        m_server.route("/auth/v1/token", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest&) {
            // Counted before the reply is built, so the first token is access-1. Sign-in and
            // refresh both use this route and each gets a new number, which is how a test can tell
            // a stale token from a fresh one.
            ++tokens;
            return QHttpServerResponse("application/json",
                                       QByteArray(R"({"access_token":"access-)") + QByteArray::number(tokens) +
                                           R"(","token_type":"bearer","expires_in":3600,"refresh_token":"refresh-)" +
                                           QByteArray::number(tokens) + R"(","user":{"id":"u1","email":"owner@example.com"}})");
        });
        for (const char* function : {"list-users", "admin-user"}) {
            m_server.route(QStringLiteral("/functions/v1/") + QLatin1String(function), QHttpServerRequest::Method::Post,
                           [this, function](const QHttpServerRequest& request) {
                               // Recorded before the reply, which is the same empty user list for
                               // both functions. The tests that call them look at what was sent,
                               // not at what came back.
                               calls.append({QString::fromLatin1(function), request.body(), request.value("Authorization")});
                               return QHttpServerResponse("application/json", QByteArray(R"({"users":[]})"));
                           });
        }
        m_port = m_server.listen(QHostAddress::LocalHost, 0);
        return m_port != 0;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // The configuration pointed here, and a client of it that keeps its session in memory (none yet).
    std::unique_ptr<SupabaseClient> client() const {
        // This changes process-wide configuration, which is why the tests that call client() set
        // it back to empty as their last step.
        ApiConfig::setValues({{"SUPABASE_URL", url()}, {"SUPABASE_ANON_KEY", "anon-key"}});
        SupabaseClientOptions options;
        options.sessionStorage = std::make_shared<MemorySessionStorage>();
        // A refresh running by itself would raise the token counter at an unpredictable moment.
        // With it off, new tokens come only from the calls a test makes.
        options.autoRefreshToken = false;
        return std::make_unique<SupabaseClient>(QUrl(url()), QStringLiteral("anon-key"), options);
    }

private:
    QHttpServer m_server;
    quint16 m_port = 0;
};

}  // namespace

class TestAdminRecords final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Both functions get the fresh access token in the body, after the fields and the action,
    // as well as in the Authorization header.
    void bodiesCarryTheToken_data() {
        // The call value selects a branch in the test below. The last branch there takes whatever
        // the others don't name, so a new kind of call needs its own branch as well as a row.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("fields");  // the body before "token", as JSON text
        QTest::newRow("list users") << QStringLiteral("list") << QStringLiteral("list-users") << QStringLiteral(R"({"limit":200})");
        // A negative balance is sent as it is, neither clamped nor refused.
        QTest::newRow("set tokens") << QStringLiteral("tokens") << QStringLiteral("admin-user")
                                    << QStringLiteral(R"({"user_id":"u2","tokens":-5,"action":"set_tokens"})");
        // With no e-mail the key is left out of the body instead of being sent as null.
        QTest::newRow("reset without e-mail") << QStringLiteral("reset") << QStringLiteral("admin-user")
                                              << QStringLiteral(R"({"user_id":"u2","action":"reset_password"})");
        // The spaces around the note must survive, so the service may not trim it.
        QTest::newRow("note") << QStringLiteral("note") << QStringLiteral("admin-user")
                              << QStringLiteral(R"({"user_id":"u2","note":" keep ","action":"set_note"})");
    }
    void bodiesCarryTheToken() {
        QFETCH(QString, call);
        QFETCH(QString, function);
        QFETCH(QString, fields);
        FakeUserFunctions backend;
        QVERIFY(backend.start());
        const auto client = backend.client();
        // Signing in yields access-1. The service then refreshes before it calls the function, so
        // the body and header must carry a later token than the one from sign-in.
        testsupport::waitTask(client->auth().signInWithPassword(QStringLiteral("owner@example.com"), QStringLiteral("pw")));
        SupabaseAdminService admin(client.get());
        if (call == QLatin1String("list")) testsupport::waitTask(admin.fetchUsers());
        else if (call == QLatin1String("tokens")) testsupport::waitTask(admin.setUserTokenBalance(-5, QStringLiteral("u2")));
        else if (call == QLatin1String("reset")) testsupport::waitTask(admin.sendPasswordReset(std::nullopt, QStringLiteral("u2")));
        else testsupport::waitTask(admin.updateUserNote(QStringLiteral(" keep "), QStringLiteral("u2")));
        // Exactly one request, so nothing was retried or sent twice. It also guards the calls[0]
        // lookups below, since QCOMPARE leaves the test when it fails.
        QCOMPARE(backend.calls.size(), 1);
        const QByteArray token = "access-" + QByteArray::number(backend.tokens);  // the one after the refresh
        // The token is added last because Json keeps keys in insertion order and the dumps are
        // compared as text. A body with the right values in another order would fail.
        Json expected = json::parse(fields);
        expected["token"] = token.toStdString();
        QCOMPARE(backend.calls[0].function, function);
        QCOMPARE(json::dump(json::parse(backend.calls[0].body)), json::dump(expected));
        QCOMPARE(backend.calls[0].authorization, "Bearer " + token);
        ApiConfig::setValues({});
    }

    // Without a session neither function is called: each says what to do.
    void noSessionMessages_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("message");
        QTest::newRow("list users") << QStringLiteral("list") << QStringLiteral("Sign in again to view users.");
        QTest::newRow("admin action") << QStringLiteral("delete") << QStringLiteral("Sign in again to perform admin actions.");
    }
    // Unlike the test above there is no sign-in step, so the service has to stop before sending
    // anything. The zero token count shows that it doesn't attempt a refresh either.
    void noSessionMessages() {
        QFETCH(QString, call);
        QFETCH(QString, message);
        FakeUserFunctions backend;
        QVERIFY(backend.start());
        const auto client = backend.client();
        SupabaseAdminService admin(client.get());
        const QString failure = recordsFailureOf([&] {
            if (call == QLatin1String("list")) testsupport::waitTask(admin.fetchUsers());
            else testsupport::waitTask(admin.deleteUser(QStringLiteral("u2")));
        });
        QCOMPARE(failure, message);
        QVERIFY(backend.calls.isEmpty());
        QCOMPARE(backend.tokens, 0);
        ApiConfig::setValues({});
    }

    void userListShapes() {
        const Json users = Json::parse(R"([{"id": "u1", "email": "  ", "balance_tokens": "42", "total_spend_usd": "1.5",
                                            "allow_backend_generation": "Yes"},
                                           {"id": 7, "role": "admin", "balance_tokens": 3.9,
                                            "allow_backend_generation": 0, "banned_until": "2026-03-06T00:00:00Z"}])");
        // The list may come bare or under "users", and both shapes must give the same users. A
        // numeric id is turned into text, so 7 becomes "7".
        const QList<AdminUserSummary> bare = SupabaseAdminService::readUsers(users);
        const QList<AdminUserSummary> wrapped = SupabaseAdminService::readUsers(Json{{"users", users}});
        QCOMPARE(bare.size(), 2);
        QCOMPARE(wrapped.size(), 2);
        QCOMPARE(wrapped[1].id, QStringLiteral("7"));

        // Covers the fallbacks: an absent role is "free", and a blank e-mail makes displayEmail()
        // show the id. Numbers and flags written as text are accepted here, so "42" gives 42 and
        // "Yes" gives true.
        const AdminUserSummary& first = bare[0];
        QCOMPARE(first.role, QStringLiteral("free"));
        QCOMPARE(first.displayEmail(), QStringLiteral("u1"));
        QCOMPARE(first.balanceTokens, 42);
        QCOMPARE(first.totalSpendUsd, 1.5);
        QVERIFY(first.allowBackendGeneration);
        QVERIFY(!first.isDisabled(kRecordsNow));

        // The stored role "admin" maps to Owner. The balance of 3.9 is cut to 3, not rounded to 4.
        const AdminUserSummary& second = bare[1];
        QVERIFY(second.parsedRole() == UserRole::Owner);
        QCOMPARE(second.balanceTokens, 3);
        QVERIFY(!second.allowBackendGeneration);
        // A ban counts only while it lies ahead of the time passed in. It ends on 6 March at
        // 00:00, after the fixed clock of 5 March, but before 7 March, which is two days later.
        QVERIFY(second.isDisabled(kRecordsNow));
        QVERIFY(!second.isDisabled(kRecordsNow.addDays(2)));
    }

    void userListFailures_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("message");
        // An error text from the server is passed on word for word, while replies of the wrong
        // shape share one general message.
        QTest::addRow("error text") << R"({"error": "Only owners can manage users."})"
                                    << "Only owners can manage users.";
        QTest::addRow("users not a list") << R"({"users": {"id": "x"}})" << "Invalid response from list-users.";
        QTest::addRow("item not an object") << R"({"users": ["x"]})" << "Invalid response from list-users.";
        QTest::addRow("text reply") << R"("nope")" << "Invalid response from list-users.";
        // One unreadable amount fails the whole list instead of counting as zero, and the message
        // quotes the value.
        QTest::addRow("unreadable spend") << R"([{"id": "a", "total_spend_usd": "lots"}])"
                                          << "Invalid total_spend_usd for a user: lots";
    }

    void userListFailures() {
        QFETCH(QString, reply);
        QFETCH(QString, message);
        QCOMPARE(recordsFailureOf([&] { SupabaseAdminService::readUsers(Json::parse(reply.toStdString())); }), message);
        // A null error is no error.
        QCOMPARE(SupabaseAdminService::readUsers(Json::parse(R"({"error": null, "users": []})")).size(), 0);
    }

    void activity() {
        const AdminUserActivity empty = AdminUserActivity::fromJson(Json::object());
        QVERIFY(!empty.note && empty.decks.isEmpty() && empty.jobs.isEmpty() && empty.reports.isEmpty() &&
                empty.events.isEmpty());

        // A numeric note becomes text, list items that aren't objects are skipped, and null stands
        // for an empty list.
        const AdminUserActivity full = AdminUserActivity::fromJson(Json::parse(
            R"({"note": 12, "activity": {"decks": [{"category": "A"}, "skip"], "jobs": null,
                "reports": [{"reason": "spam", "deck_id": "d1", "deck": {"topic": "Colors"}}, {"deck": "x"}],
                "events": [{"event_name": "open", "screen": "home"}]}})"));
        QCOMPARE(full.note, QStringLiteral("12"));
        QCOMPARE(full.decks.size(), 1);
        // A deck without a topic gets an empty string, whereas a report without one gets no value
        // at all. The second report keeps its place in the list even though its deck is text.
        QCOMPARE(full.decks[0].topic, QString());
        QCOMPARE(full.decks[0].category, QStringLiteral("A"));
        QCOMPARE(full.reports.size(), 2);
        QCOMPARE(full.reports[0].topic, QStringLiteral("Colors"));
        QCOMPARE(full.reports[1].topic, std::nullopt);
        QCOMPARE(full.events[0].screen, QStringLiteral("home"));

        // Null is tolerated for a list but a wrong type is not: the text "x" throws, and the
        // message has to name the key.
        QVERIFY(recordsFailureOf([] { AdminUserActivity::fromJson(Json::parse(R"({"activity": {"jobs": "x"}})")); })
                    .contains(QStringLiteral("jobs")));
    }

    // Missing fields fall back to a global "contains" block with priority 100. The rule starts
    // disabled, so an incomplete record can't begin to block topics.
    void ruleDefaultsAndPayload() {
        const TopicPolicyRule bare = TopicPolicyRule::fromJson(Json::parse(R"({"id": "r1", "pattern": "war"})"));
        QCOMPARE(bare.scopeType, QStringLiteral("global"));
        QCOMPARE(bare.ruleType, QStringLiteral("block"));
        QCOMPARE(bare.matchType, QStringLiteral("contains"));
        QCOMPARE(bare.priority, 100);
        QVERIFY(!bare.enabled);

        // Only a JSON true enables a rule; the text "true" and the number 1 both leave it off.
        // This is stricter than allow_backend_generation in the user list, which takes "Yes".
        QVERIFY(!TopicPolicyRule::fromJson(Json::parse(R"({"enabled": "true"})")).enabled);
        QVERIFY(!TopicPolicyRule::fromJson(Json::parse(R"({"enabled": 1})")).enabled);
        QCOMPARE(TopicPolicyRule::fromJson(Json::parse(R"({"priority": 7.9})")).priority, 7);
        QCOMPARE(recordsFailureOf([] { TopicPolicyRule::fromJson(Json::parse(R"({"priority": "high"})")); }),
                 QStringLiteral("Invalid rule priority."));

        // A rule without an id sends no id key, while the empty reason and message are sent as
        // null.
        TopicPolicyRule fresh;
        fresh.pattern = QStringLiteral("gore");
        COMPARE_JSON(fresh.toPayload(kRecordsNow), Json::parse(R"({"scope_type": "global", "scope_value": "", "rule_type": "block",
            "match_type": "contains", "pattern": "gore", "reason": null, "message": null, "priority": 100,
            "enabled": false, "updated_at": "2026-03-05T10:00:00.000Z"})"));
        // When there is an id it comes first, which relies on Json keeping insertion order; sorted
        // keys would put "enabled" ahead of it.
        QCOMPARE(bare.toPayload(kRecordsNow).begin().key(), std::string("id"));
    }

    void ruleOrder() {
        QList<TopicPolicyRule> rules;
        // Four rules share priority 5, so their order depends on the tie rule alone. Only "c" with
        // 90 is placed by its priority.
        for (const auto& [pattern, priority] : {std::pair{"b", 5}, {"a", 5}, {"Z", 5}, {"c", 90}, {"é", 5}}) {
            TopicPolicyRule rule;
            rule.pattern = QString::fromUtf8(pattern);
            rule.priority = priority;
            rules.append(rule);
        }
        TopicPolicyService::sortRules(rules);
        QStringList order;
        for (const TopicPolicyRule& r : rules) order.append(r.pattern);
        // Highest priority first; ties by code unit ("Z" before "a", "é" last).
        QCOMPARE(order, (QStringList{"c", "Z", "a", "b", "é"}));
    }

    // The text "yes" doesn't enable a prompt, and a missing version is none, which the payload
    // writes as null. The first member in the braces is the id; left empty, it is omitted from the
    // payload.
    void promptAndDecision() {
        const TopicPolicyPrompt prompt = TopicPolicyPrompt::fromJson(Json::parse(R"({"name": "default", "enabled": "yes"})"));
        QVERIFY(!prompt.enabled);
        QCOMPARE(prompt.version, std::nullopt);
        COMPARE_JSON(TopicPolicyPrompt({QString(), "default", "Be kind", true, std::nullopt}).toPayload(kRecordsNow),
                     Json::parse(R"({"name": "default", "prompt": "Be kind", "enabled": true, "version": null,
                                    "updated_at": "2026-03-05T10:00:00.000Z"})"));
        const TopicPolicyDecision decision = TopicPolicyDecision::fromJson(Json::parse(R"({"id": "d", "decision": "block"})"));
        QCOMPARE(decision.decision, QStringLiteral("block"));
        // As with decks, a missing topic reads as an empty string, while a missing reason stays
        // unset.
        QCOMPARE(decision.topic, QString());
        QCOMPARE(decision.reason, std::nullopt);
    }

    void grammarRecords() {
        const GrammarSupportEntry entry = GrammarSupportEntry::fromJson(Json::parse(
            R"({"id": "g", "language": "French", "domain": "Verbs", "supported": "true", "reason": "old",
                "source": "audit", "updated_at": "2026-03-01T12:00:00+02:00"})"));
        // The text "true" doesn't count as supported. The time is converted to UTC, so 12:00 at
        // +02:00 becomes 10:00Z.
        QVERIFY(!entry.supported);
        QCOMPARE(entry.updatedAt->toIso(), QStringLiteral("2026-03-01T10:00:00.000Z"));

        // A copy made without a reason keeps the old one, but the source changes from "audit" to
        // "manual" regardless.
        const GrammarSupportEntry kept = entry.copyWith(true);
        QVERIFY(kept.supported);
        QCOMPARE(kept.reason, QStringLiteral("old"));
        QCOMPARE(kept.source, QStringLiteral("manual"));
        QCOMPARE(entry.copyWith(false, QStringLiteral("new")).reason, QStringLiteral("new"));
        // The entry has the id "g", yet its payload leaves it out, unlike that of a topic rule.
        QVERIFY(!entry.toPayload(kRecordsNow).contains("id"));

        // An unreadable check time becomes none and doesn't fail the record.
        const GrammarAuditResult result = GrammarAuditResult::fromJson(
            Json::parse(R"({"deck_id": "d", "supported": true, "checked_at": "not a time", "master_id": null})"));
        QVERIFY(result.supported);
        QCOMPARE(result.checkedAt, std::nullopt);
        QCOMPARE(result.masterId, std::nullopt);

        // The domain comes before the language in the arguments, the other way round from the row.
        // Both are plain text, so swapping them would compile and only a comparison like this
        // would show it. A missing master id is written as null, not dropped.
        COMPARE_JSON(grammarsupport::exclusionRow("Verbs", "French", std::nullopt, "Past tense", kRecordsNow),
                     Json::parse(R"({"language": "French", "skill": "Grammar", "domain": "Verbs", "topic": "Past tense",
                                    "master_id": null, "reason": "Excluded by admin",
                                    "created_at": "2026-03-05T10:00:00.000Z"})"));
    }
};

TIVORN_TEST_GUILESS_MAIN(TestAdminRecords)
#include "test_admin_records.moc"
