// Who may read and change what in the backend schema, run the way the gateway runs a
// request: logged in as the authenticator, one transaction per request with the
// caller's role and token claims set. Also the remote procedures' reply rows, the
// worker's job claim, the conflict keys the client's upserts name, and hostile text.

#include "pg_cluster.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>
#include "test_main.h"

#include <optional>

namespace {

// The callers a case can run as. Alice, Bob, Carol and Owner all map to the database role
// "authenticated" and differ only in their token claims; Anon and Service have database roles of
// their own.
enum class Who { Anon, Alice, Bob, Carol, Owner, Service };

// The ids go into the "sub" claim and into the seeded rows, and the SQL in kCases spells Alice's
// and Bob's out again as literals. Changing one here means changing every literal copy too, or the
// ownership cases no longer refer to the caller.
const QString kAlice = QStringLiteral("a11ce000-0000-4000-8000-000000000001");
const QString kBob = QStringLiteral("b0b00000-0000-4000-8000-000000000002");
// Used as the "sub" of Who::Owner. No seeded row belongs to this id, so whatever Owner can reach
// beyond public data comes from the "owner" entry in her claims and not from owning rows.
const QString kOlga = QStringLiteral("0a9a0000-0000-4000-8000-000000000003");
// Signed in, but no deck of the seeds is hers or shared with her.
const QString kCarol = QStringLiteral("ca201000-0000-4000-8000-000000000004");

// Marks a case whose statement has to fail. The other expected values are row counts, which cannot
// be negative, so -1 never collides with one. It differs from 0: a policy that merely hides rows
// lets the statement succeed and count none.
constexpr qint64 kDenied = -1;

// Builds the JSON that actAs stores as the request's token claims. The outer "role" names the
// database role, while "app_metadata.role" carries the application role (free, subscriber, owner).
// That inner value and the id are the only things that tell Owner from Alice, as roleFor answers
// the same role for both.
QString claimsFor(Who who)
{
    // The two-argument arg() fills %1 and %2 in a single pass, so text inserted for one marker is
    // not searched for the other.
    const auto user = [](const QString &id, const char *role) {
        return QStringLiteral(R"({"sub":"%1","role":"authenticated","aud":"authenticated","app_metadata":{"provider":"email","role":"%2"}})")
            .arg(id, QLatin1String(role));
    };
    switch (who) {
    case Who::Anon: return QStringLiteral(R"({"role":"anon"})");
    case Who::Alice: return user(kAlice, "free");
    case Who::Bob: return user(kBob, "subscriber");
    case Who::Carol: return user(kCarol, "free");
    case Who::Owner: return user(kOlga, "owner");
    case Who::Service: return QStringLiteral(R"({"role":"service_role"})");
    }
    // Reached only for a value outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new Who lacks its claims.
    return {};
}

// Gives the database role to switch to. The default branch covers the signed-in users, so a newly
// added Who becomes "authenticated" without any warning; one that needs another role needs its own
// case here.
QString roleFor(Who who)
{
    switch (who) {
    case Who::Anon: return QStringLiteral("anon");
    case Who::Service: return QStringLiteral("service_role");
    default: return QStringLiteral("authenticated");
    }
}

// Labels the rows of accessCases and also forms part of the session ids in the analytics test. Two
// callers with the same name there could make one lookup find the other's event.
const char *whoName(Who who)
{
    switch (who) {
    case Who::Anon: return "anon";
    case Who::Alice: return "alice";
    case Who::Bob: return "bob";
    case Who::Carol: return "carol";
    case Who::Owner: return "owner";
    case Who::Service: return "service";
    }
    return "?";
}

// Takes on `who` for the rest of the open transaction, as the gateway starts each request:
// the caller's database role and its token claims.
bool actAs(QSqlQuery &q, Who who)
{
    // SET takes no bound parameters, so the role name is joined into the text; it comes only from
    // the fixed strings in roleFor. "local" ties the role to the transaction. Outside one,
    // PostgreSQL only warns and the role stays as it was, so callers must open a transaction
    // first.
    if (!q.exec(QStringLiteral("set local role ") + roleFor(who)))
        return false;
    // The third argument, true, makes the setting local to the transaction, like the role. Commit
    // or rollback then drops both together, and the next request on the same connection starts
    // without the previous caller's claims.
    q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, true)"));
    q.addBindValue(claimsFor(who));
    return q.exec();
}

// One line of the access table. The pointers refer to string literals, so the copies that the test
// data table takes stay valid.
struct SchemaAccessCase {
    Who who;
    // Writes are wrapped as "with w as (... returning 1) select count(*) from w" so that the
    // answer is the number of rows touched. A plain insert answers no row and reads as 0. Alice's
    // report inserts use that form because RETURNING also needs the right to read the row, and she
    // may not read reports.
    const char *sql;  // answers one integer (a count), or fails
    // 0 on an update or delete means that the policies hid the target rows and the statement still
    // succeeded. kDenied accepts any error, from a missing grant, a policy check, a constraint or
    // a trigger, so the SQL of such a case has to be valid in every other respect to prove the
    // refusal.
    qint64 expected;  // kDenied: the statement must fail
    const char *why;
};

// Seeds: decks pub (alice, public), priv (alice, private), cur (bob, curated),
// bobs (bob, private), shared (bob, private, shared with alice); two cards on each of
// pub, priv, bobs, shared; goals g_alice, g_bob; queued jobs j_alice, j_bob; alice's
// rating of pub; bob's report on pub; settings row 1; one topic rule; one analytics event; the
// cover of "travel" (row and image); the domain label "Animals".
const SchemaAccessCase kCases[] = {
    // Visitors without a session
    {Who::Anon, "select count(*) from decks", 2, "anon reads public and curated decks only"},
    {Who::Anon, "select count(*) from deck_cards", 2, "anon reads cards of public decks only"},
    {Who::Anon, "insert into decks (topic, owner_id) values ('x', null)", kDenied, "anon cannot create decks"},
    {Who::Anon, "select count(*) from auth.users", kDenied, "anon cannot read auth.users"},
    {Who::Anon, "select count(*) from auth.refresh_tokens", kDenied, "anon cannot read refresh tokens"},
    {Who::Anon, "select count(*) from user_goals", 0, "anon sees no goals"},
    {Who::Anon, "select count(*) from generation_jobs", 0, "anon sees no jobs"},
    {Who::Anon, "insert into generation_jobs (user_id, request) values ('x', '{}')", kDenied, "anon cannot queue jobs"},
    {Who::Anon, "select count(*) from app_settings", 1, "anon reads the settings row"},
    {Who::Anon, "update app_settings set home_goal_limit = 1", kDenied, "anon cannot change settings"},
    {Who::Anon, "select count(*) from analytics_events", 0, "anon reads no analytics"},
    {Who::Anon, "select count(*) from deck_reports", 0, "anon reads no reports"},
    {Who::Anon, "select count(*) from analytics_summary(null, null)", kDenied, "anon cannot run analytics"},
    {Who::Anon, "select count(*) from browse_decks_by_category('', 'both', null, 50, 0)", 2, "anon browses public decks"},
    {Who::Anon, "insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'category_covers/a.png')", kDenied, "anon cannot upload"},

    // A signed-in user and another user's rows
    {Who::Alice, "select count(*) from decks", 4, "user reads public, curated, own and shared decks"},
    {Who::Alice, "select count(*) from decks where id = 'bobs'", 0, "user cannot read another user's private deck"},
    {Who::Alice, "select count(*) from deck_cards where deck_id = 'bobs'", 0, "user cannot read cards of another user's private deck"},
    {Who::Alice, "select count(*) from deck_cards where deck_id = 'shared'", 2, "user reads cards of a deck shared with her"},
    {Who::Alice, "with w as (update decks set topic = 'mine' where id = 'priv' returning 1) select count(*) from w", 1, "user edits her own deck"},
    {Who::Alice, "with w as (update decks set topic = 'stolen' where id in ('bobs', 'cur', 'shared') returning 1) select count(*) from w", 0, "user cannot edit another user's decks"},
    {Who::Alice, "with w as (delete from decks where id in ('cur', 'shared') returning 1) select count(*) from w", 0, "user cannot delete another user's decks"},
    {Who::Alice, "with w as (update decks set owner_id = 'b0b00000-0000-4000-8000-000000000002' where id = 'priv' returning 1) select count(*) from w", kDenied, "user cannot give her deck away"},
    {Who::Alice, "with w as (insert into decks (topic, owner_id) values ('new', 'a11ce000-0000-4000-8000-000000000001') returning 1) select count(*) from w", 1, "user uploads a deck of her own"},
    {Who::Alice, "insert into decks (topic, owner_id) values ('forged', 'b0b00000-0000-4000-8000-000000000002')", kDenied, "user cannot upload a deck in another user's name"},
    {Who::Alice, "insert into deck_cards (deck_id, card_id) values ('cur', 'x')", kDenied, "user cannot add cards to another user's deck"},
    {Who::Alice, "with w as (delete from deck_cards where deck_id = 'shared' returning 1) select count(*) from w", 0, "user cannot delete cards of a deck shared with her"},
    {Who::Alice, "with w as (update decks set rating_avg = 5, rating_count = 99 where id = 'priv' returning rating_avg, rating_count) select count(*) from w where rating_avg is null and rating_count = 0", 1, "user cannot write the rating figures"},
    {Who::Alice, "select count(*) from user_goals", 1, "user reads only her own goals"},
    {Who::Alice, "with w as (update user_goals set goal_text = 'x' where id = 'g_bob' returning 1) select count(*) from w", 0, "user cannot change another user's goal"},
    {Who::Alice, "with w as (delete from user_goals where id = 'g_bob' returning 1) select count(*) from w", 0, "user cannot delete another user's goal"},
    {Who::Alice, "insert into user_goals (user_id, goal_text) values ('b0b00000-0000-4000-8000-000000000002', 'x')", kDenied, "user cannot create a goal for another user"},
    {Who::Alice, "insert into user_goal_decks (user_id, goal_id, deck_id) values ('a11ce000-0000-4000-8000-000000000001', 'g_bob', 'pub')", kDenied, "user cannot link a deck to another user's goal"},
    {Who::Alice, "with w as (insert into user_goal_decks (user_id, goal_id, deck_id) values ('a11ce000-0000-4000-8000-000000000001', 'g_alice', 'pub') returning 1) select count(*) from w", 1, "user links a deck to her own goal"},
    {Who::Alice, "select count(*) from deck_ratings", 1, "user reads only her own ratings"},
    {Who::Alice, "insert into deck_ratings (deck_id, user_id, rating) values ('pub', 'b0b00000-0000-4000-8000-000000000002', 5)", kDenied, "user cannot rate in another user's name"},
    {Who::Alice, "insert into deck_ratings (deck_id, user_id, rating) values ('bobs', 'a11ce000-0000-4000-8000-000000000001', 5)", kDenied, "user cannot rate a deck she cannot see"},
    {Who::Alice, "insert into deck_ratings (deck_id, user_id, rating) values ('cur', 'a11ce000-0000-4000-8000-000000000001', 6)", kDenied, "a rating above 5 is refused"},
    {Who::Alice, "insert into deck_reports (deck_id, reporter_id, reason) values ('cur', 'a11ce000-0000-4000-8000-000000000001', 'spam')", 0, "user reports a deck she can see"},
    {Who::Alice, "insert into deck_reports (deck_id, reporter_id, reason) values ('cur', 'b0b00000-0000-4000-8000-000000000002', 'spam')", kDenied, "user cannot report in another user's name"},
    {Who::Alice, "insert into deck_reports (deck_id, reporter_id, reason, status) values ('cur', 'a11ce000-0000-4000-8000-000000000001', 'spam', 'resolved')", kDenied, "user files a report only as open"},
    {Who::Alice, "insert into deck_reports (deck_id, reporter_id, reason, status) values ('cur', 'a11ce000-0000-4000-8000-000000000001', 'spam', 'open')", 0, "user files an open report"},
    {Who::Alice, "select count(*) from deck_reports", 0, "user cannot read reports"},
    {Who::Alice, "insert into deck_shares (deck_id, user_id) values ('priv', 'b0b00000-0000-4000-8000-000000000002')", kDenied, "shares are made by the share function only"},
    {Who::Alice, "select count(*) from deck_shares", 1, "user sees the shares made to her"},
    {Who::Alice, "select count(*) from generation_jobs", 1, "user reads only her own jobs"},
    {Who::Alice, "insert into generation_jobs (user_id, request) values ('b0b00000-0000-4000-8000-000000000002', '{}')", kDenied, "user cannot queue a job for another user"},
    {Who::Alice, "with w as (insert into generation_jobs (user_id, request, status, result_deck_id) values ('a11ce000-0000-4000-8000-000000000001', '{}', 'completed', 'pub') returning status, result_deck_id) select count(*) from w where status = 'queued' and result_deck_id is null", 1, "a queued job starts queued whatever the client writes"},
    {Who::Alice, "with w as (insert into generation_jobs (user_id, request, job_type, status) values ('a11ce000-0000-4000-8000-000000000001', '{\"latency_check\":true}', 'latency_check', 'completed') returning status) select count(*) from w where status = 'completed'", 1, "the latency probe is stored completed"},
    {Who::Alice, "with w as (update generation_jobs set status = 'completed' where id = 'j_alice' returning 1) select count(*) from w", 0, "user cannot move her own job on"},
    {Who::Alice, "select count(*) from (select cancel_generation_job('j_bob') as r) x where r is null", 1, "user cannot cancel another user's job"},
    {Who::Alice, "select count(*) from (select cancel_generation_job('j_alice') as r) x where r->>'status' = 'canceled' and r->>'id' = 'j_alice'", 1, "user cancels her own job"},
    {Who::Alice, "select count(*) from claim_generation_job('w1', null)", kDenied, "user cannot claim jobs"},
    {Who::Alice, "with w as (update app_settings set home_goal_limit = 1 returning 1) select count(*) from w", 0, "user cannot change settings"},
    {Who::Alice, "insert into app_settings (id) values (1) on conflict (id) do update set home_goal_limit = 3", kDenied, "user cannot upsert settings"},
    {Who::Alice, "select count(*) from topic_policy_rules", 0, "user cannot read topic policy"},
    {Who::Alice, "insert into topic_policy_rules (pattern) values ('x')", kDenied, "user cannot write topic policy"},
    {Who::Alice, "insert into language_grammar_domains (language, domain) values ('x', 'y')", kDenied, "user cannot write grammar support"},
    {Who::Alice, "insert into deck_presets (title) values ('x')", kDenied, "user cannot write presets"},
    {Who::Alice, "with w as (insert into category_domains (language, skill, domain) values ('Spanish', 'Vocabulary', 'Food') returning 1) select count(*) from w", 1, "user records a category domain"},
    {Who::Alice, "with w as (delete from category_domains returning 1) select count(*) from w", 0, "user cannot delete category domains"},
    {Who::Alice, "with w as (insert into category_covers (category_key) values ('k') returning 1) select count(*) from w", 1, "user writes a generated cover"},
    {Who::Alice, "select count(*) from analytics_events", 0, "user cannot read analytics rows"},
    {Who::Alice, "select count(*) from analytics_summary(null, null)", kDenied, "user cannot run analytics"},
    {Who::Alice, "select count(*) from auth.users", kDenied, "user cannot read auth.users"},
    {Who::Alice, "update auth.users set raw_app_meta_data = '{\"role\":\"owner\"}'", kDenied, "user cannot write auth.users"},
    {Who::Alice, "select count(*) from admin_user_notes", 0, "user cannot read admin notes"},
    {Who::Alice, "with w as (insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'decks/priv/card_1.png') returning 1) select count(*) from w", 1, "user uploads media of her own deck"},
    {Who::Alice, "insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'decks/bobs/card_1.png')", kDenied, "user cannot upload media into another user's deck"},
    {Who::Alice, "insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'masters/m1/card_1.png')", kDenied, "user cannot write master images"},
    {Who::Alice, "insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'decks/priv/../bobs/card_1.png')", kDenied, "a path with .. is refused"},
    {Who::Alice, "with w as (insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'category_covers/food_1.png') returning 1) select count(*) from w", 1, "user uploads a cover"},
    {Who::Bob, "select count(*) from decks where id in ('priv')", 0, "the other user cannot read her private deck"},
    {Who::Bob, "select count(*) from user_goals where user_id = 'a11ce000-0000-4000-8000-000000000001'", 0, "the other user cannot read her goals"},
    {Who::Bob, "select count(*) from deck_shares", 1, "the sharing deck owner sees his shares"},
    {Who::Carol, "select count(*) from deck_shares", 0, "a user neither recipient nor editor sees none of a deck's shares"},

    // Shared covers and domain labels: learners add what is missing, owners replace and remove
    {Who::Alice, "with w as (insert into category_covers (category_key, image_path) values ('food', 'category_covers/food_1.png') returning 1) select count(*) from w", 1, "user adds the cover of a category that has none"},
    {Who::Alice, "insert into category_covers (category_key, image_path) values ('travel', 'category_covers/mine.png') on conflict (category_key) do update set image_path = excluded.image_path", kDenied, "user cannot replace a cover by upsert"},
    {Who::Alice, "with w as (update category_covers set image_path = 'category_covers/mine.png' returning 1) select count(*) from w", 0, "user cannot update a cover row"},
    {Who::Alice, "insert into category_covers (category_key, image_path) values ('odd', 'decks/bobs/card_1.png')", kDenied, "a cover row points at a cover image"},
    {Who::Alice, "insert into category_cover_candidates (category_key, image_path) values ('food', 'category_covers_pending/food_1.png')", kDenied, "candidates are the owners' review queue"},
    {Who::Alice, "with w as (update storage.objects set metadata = '{}' where name = 'category_covers/travel_1.png' returning 1) select count(*) from w", 0, "user cannot replace a cover image that is shown"},
    {Who::Alice, "insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'category_covers_pending/food_1.png')", kDenied, "user cannot upload a candidate image"},
    {Who::Alice, "with w as (update category_domains set usage_count = usage_count + 1, sample_topics = '[\"Birds\"]' where domain = 'Animals' returning 1) select count(*) from w", 1, "user records the reuse of a domain label"},
    {Who::Alice, "update category_domains set domain = 'Buy now' where domain = 'Animals'", kDenied, "user cannot rename a domain label"},
    {Who::Alice, "update category_domains set usage_count = 0 where domain = 'Animals'", kDenied, "a domain's usage count only grows"},
    {Who::Owner, "with w as (update category_covers set image_path = 'category_covers/new.png' where category_key = 'travel' returning 1) select count(*) from w", 1, "owner replaces a cover"},
    {Who::Owner, "with w as (update category_domains set domain = 'Wildlife' where domain = 'Animals' returning 1) select count(*) from w", 1, "owner renames a domain label"},
    {Who::Bob, "with w as (delete from deck_cards where deck_id = 'shared' returning 1) select count(*) from w", 2, "the deck owner deletes his cards"},

    // Owners administer the catalogue, settings, policy and grammar
    {Who::Owner, "select count(*) from decks", 5, "owner reads every deck"},
    {Who::Owner, "with w as (update decks set visibility = 'public' where id = 'bobs' returning 1) select count(*) from w", 1, "owner edits any deck"},
    {Who::Owner, "with w as (delete from decks where id = 'cur' returning 1) select count(*) from w", 1, "owner deletes any deck"},
    {Who::Owner, "with w as (insert into app_settings (id, home_goal_limit) values (1, 7) on conflict (id) do update set home_goal_limit = excluded.home_goal_limit returning 1) select count(*) from w", 1, "owner saves settings"},
    {Who::Owner, "insert into app_settings (id) values (2)", kDenied, "there is only settings row 1"},
    {Who::Owner, "with w as (insert into topic_policy_rules (pattern) values ('x') returning 1) select count(*) from w", 1, "owner writes topic policy"},
    {Who::Owner, "select count(*) from topic_policy_rules", 1, "owner reads topic policy"},
    {Who::Owner, "with w as (delete from topic_policy_rules returning 1) select count(*) from w", 1, "owner deletes topic rules"},
    {Who::Owner, "select count(*) from deck_reports", 1, "owner reads reports"},
    {Who::Owner, "select count(*) from generation_jobs", 2, "owner reads every job"},
    {Who::Owner, "select count(*) from analytics_summary(null, null)", 1, "owner runs analytics"},
    {Who::Owner, "select count(*) from analytics_events", 0, "analytics rows are read through the procedures only"},
    {Who::Owner, "select count(*) from user_goals", 0, "owner does not read users' goals"},
    {Who::Owner, "select count(*) from deck_ratings", 0, "owner does not read users' ratings"},
    {Who::Owner, "select count(*) from auth.users", kDenied, "owner cannot read auth.users through a request"},
    {Who::Owner, "with w as (insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'masters/m1/c.png') returning 1) select count(*) from w", 1, "owner writes master images"},

    // The worker and the edge functions
    {Who::Service, "select count(*) from generation_jobs", 2, "service role reads every job"},
    {Who::Service, "select count(*) from auth.users", kDenied, "service role reaches auth only through auth_admin"},
};

}  // namespace

// Lets Qt's meta-type system carry the struct, which is how addColumn and QFETCH move it from the
// table to the test. The macro has to stand outside any namespace, hence its place after the
// anonymous one closes.
Q_DECLARE_METATYPE(SchemaAccessCase)

class TestSchemaAccess final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot before the others and skips them if it fails. The rest run in the
    // order declared, with each "_data" slot feeding the test of the same name. They share one set
    // of committed seeds, so a test that commits rows of its own has to remove them again.
    void initTestCase();
    void everyPublicTableHasRowLevelSecurity();
    void accessCases_data();
    void accessCases();
    void conflictKeysAreUnique_data();
    void conflictKeysAreUnique();
    void newJobsReadQueuedAndArePublished();
    void ratingsMaintainTheDeckFigures();
    void analyticsFromAnotherSessionIsKeptWithoutUser();
    void proceduresAnswerTheRowsTheClientReads_data();
    void proceduresAnswerTheRowsTheClientReads();
    void browseFollowsCategoryAndSearch();
    void matchCategoryDomainsRanksByCosine();
    void latencyProbeRowsStayWithTheirUser();
    void claimGivesDistinctJobsToConcurrentWorkers();
    void workerWritesProgressAndResult();
    void hostileTextStaysData_data();
    void hostileTextStaysData();

private:
    // What one statement run by runAs came to. The error is filled only when ok is false, and
    // value stays 0 when the statement succeeded without answering a row.
    struct Outcome {
        bool ok = false;
        qint64 value = 0;
        QString error;
    };
    // Binds fill the "?" markers of the SQL by position, so their order has to follow the text.
    Outcome runAs(Who who, const QString &sql, const QVariantList &binds = {});
    bool su(const QString &sql);

    // Declared before the connections, so it is destroyed after them: members are torn down in
    // reverse order, and both database handles are released while the cluster object still exists.
    PgCluster m_cluster;
    // Used for seeding, cleaning up and reading the catalogue. PostgreSQL does not apply row level
    // security to superusers, so a result seen here says nothing about what a caller may see.
    QSqlDatabase m_su;
    // Shared by most tests as the gateway's connection. Its own login is never what a case is
    // about: each use opens a transaction, takes on a caller, and ends the transaction before the
    // next use.
    QSqlDatabase m_gw;
};

// Runs one statement as one gateway request: begin, take on the caller, prepare, bind, execute,
// read the first column of the first row, roll back. Failure at any step ends up in Outcome::error
// with ok left false, so accessCases can treat a refusal as an ordinary result.
TestSchemaAccess::Outcome TestSchemaAccess::runAs(Who who, const QString &sql, const QVariantList &binds)
{
    Outcome out;
    // With no transaction open there is nothing to roll back, so this path returns at once.
    if (!m_gw.transaction()) {
        out.error = m_gw.lastError().text();
        return out;
    }
    // The queries outlive the rollback: freeing a prepared statement inside an aborted
    // transaction fails.
    QSqlQuery q(m_gw);
    // A second query object keeps the tested statement apart from the one that set the role and
    // claims, so the error text is always read from the step that failed.
    QSqlQuery stmt(m_gw);
    if (!actAs(q, who)) {
        out.error = q.lastError().text();
    } else if (!stmt.prepare(sql)) {
        out.error = stmt.lastError().text();
    } else {
        for (const QVariant &v : binds)
            stmt.addBindValue(v);
        if (!stmt.exec()) {
            out.error = stmt.lastError().text();
        } else {
            // Success is recorded before looking for a row. A write without RETURNING answers none
            // and is still allowed, giving ok = true and value = 0.
            out.ok = true;
            if (stmt.next())
                out.value = stmt.value(0).toLongLong();
        }
    }
    // Runs after success as well as failure. It discards whatever the statement wrote, so each
    // case meets the same seeds whatever ran before it, and it clears the aborted state that a
    // refused statement leaves behind, in which PostgreSQL would reject every further command.
    m_gw.rollback();
    return out;
}

// Runs one statement as the superuser. Outside an explicit transaction it commits at once, which
// is what makes the rows visible to the gateway connection. The warning is needed because
// QVERIFY(su(...)) by itself reports only that the call was false, not the database's message.
bool TestSchemaAccess::su(const QString &sql)
{
    QSqlQuery q(m_su);
    if (!q.exec(sql)) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

// Starts the cluster, opens the two shared connections and commits the seeds that the expected
// counts in this class are worked out from. Adding or changing a row here shifts those counts: one
// more public deck, for example, turns Anon's 2 decks into 3 and Owner's 5 into 6.
void TestSchemaAccess::initTestCase()
{
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    m_su = m_cluster.connect(PgCluster::Login::Superuser);
    m_gw = m_cluster.connect(PgCluster::Login::Authenticator);
    QVERIFY(m_su.isOpen());
    QVERIFY2(m_gw.isOpen(), qPrintable(m_gw.lastError().text()));

    const QString a = kAlice, b = kBob;
    // The creation times are a minute apart so that "newest first" has one definite order: shared,
    // bobs, cur, priv, pub. The browse test compares exactly that order. The deck "shared" gets no
    // owner_id here, and the next statement ties it to Bob another way.
    QVERIFY(su(QStringLiteral(
        "insert into decks (id, topic, category, visibility, owner_id, created_at) values "
        "('pub', 'Food words', 'Languages > Spanish > Vocabulary > Food', 'public', '%1', now() - interval '5 min'),"
        "('priv', 'Private', 'Languages > Spanish > Grammar', 'private', '%1', now() - interval '4 min'),"
        "('cur', 'Curated', 'Languages > Spanish > Vocabulary > Travel', 'curated', '%2', now() - interval '3 min'),"
        "('bobs', 'Bob only', 'Science > Biology', 'private', '%2', now() - interval '2 min'),"
        "('shared', 'For Alice', 'Science > Physics', 'private', null, now() - interval '1 min')").arg(a, b)));
    // Bob holds "shared" through user_id while its owner_id stays null. The cases in which he
    // deletes its cards and sees its share therefore check that user_id counts as ownership too.
    QVERIFY(su(QStringLiteral("update decks set user_id = '%1' where id = 'shared'").arg(b)));
    // Crosses four decks with two card ids, giving eight rows; the ordinality supplies card_index
    // 1 and 2. The deck "cur" is left without cards, which is why Anon can read two decks but only
    // the two cards of "pub".
    QVERIFY(su(QStringLiteral("insert into deck_cards (deck_id, card_id, card_index) "
                              "select d, c, i from unnest(array['pub','priv','bobs','shared']) d, "
                              "unnest(array['c1','c2']) with ordinality as x(c, i)")));
    // This row alone brings "shared" into Alice's view and makes her deck count 4: pub, priv, cur
    // and shared. Carol has no such row and sees no shares.
    QVERIFY(su(QStringLiteral("insert into deck_shares (deck_id, user_id, shared_by) values ('shared', '%1', '%2')").arg(a, b)));
    QVERIFY(su(QStringLiteral("insert into user_goals (id, user_id, goal_text) values ('g_alice', '%1', 'Spanish'), ('g_bob', '%2', 'Biology')").arg(a, b)));
    // No job type is given here. The worker tests use job types of their own and claim by type, so
    // these two jobs are left for the cases that count them.
    QVERIFY(su(QStringLiteral("insert into generation_jobs (id, user_id, request) values ('j_alice', '%1', '{}'), ('j_bob', '%2', '{}')").arg(a, b)));
    // Alice's 4 is the starting point of the ratings test, where her second rating has to replace
    // it and not add to it.
    QVERIFY(su(QStringLiteral("insert into deck_ratings (deck_id, user_id, rating) values ('pub', '%1', 4)").arg(a)));
    QVERIFY(su(QStringLiteral("insert into deck_reports (deck_id, reporter_id, reason) values ('pub', '%1', 'wrong')").arg(b)));
    QVERIFY(su(QStringLiteral("insert into app_settings (id, home_goal_limit, allow_user_backend_generation) values (1, 10, true)")));
    QVERIFY(su(QStringLiteral("insert into analytics_events (event_name, user_id) values ('session_start', '%1')").arg(a)));
    QVERIFY(su(QStringLiteral("insert into topic_policy_rules (pattern, rule_type) values ('gambling', 'block')")));
    // The cover row and its image object, seeded next, are both needed: one case tries to repoint
    // the row, another to overwrite the stored image it shows.
    QVERIFY(su(QStringLiteral("insert into category_covers (category_key, image_path) values ('travel', 'category_covers/travel_1.png')")));
    QVERIFY(su(QStringLiteral("insert into storage.objects (bucket_id, name) values ('varnoquill-images', 'category_covers/travel_1.png')")));
    // The count starts at 3 so that both directions can be tried: raising it by one to 4 is
    // accepted from a learner, setting it to 0 is refused.
    QVERIFY(su(QStringLiteral("insert into category_domains (language, skill, domain, usage_count) values ('English', 'Vocabulary', 'Animals', 3)")));
}

// Reads the PostgreSQL catalogue, so a table added later is covered without being named here. On
// failure it lists the tables that lack row level security. It checks only that the switch is on;
// what the policies allow is left to accessCases.
void TestSchemaAccess::everyPublicTableHasRowLevelSecurity()
{
    QSqlQuery q(m_su);
    QVERIFY(q.exec(QStringLiteral(
        "select c.relname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
        "where n.nspname in ('public', 'storage') and c.relkind = 'r' and not c.relrowsecurity")));
    QStringList open;
    while (q.next())
        open << q.value(0).toString();
    QVERIFY2(open.isEmpty(), qPrintable(open.join(u", ")));

    // The exact count keeps the check above from passing on an empty schema, where no table could
    // lack the switch. A migration that adds or drops a public table has to change this number,
    // which is also the moment to add access cases for it.
    QVERIFY(q.exec(QStringLiteral("select count(*) from pg_tables where schemaname = 'public'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 26);
}

// Turns each line of kCases into a named row, such as "anon: anon cannot create decks", so a
// failure names the caller and the rule.
void TestSchemaAccess::accessCases_data()
{
    QTest::addColumn<SchemaAccessCase>("c");
    for (const SchemaAccessCase &c : kCases)
        QTest::addRow("%s: %s", whoName(c.who), c.why) << c;
}

void TestSchemaAccess::accessCases()
{
    QFETCH(SchemaAccessCase, c);
    const Outcome out = runAs(c.who, QString::fromUtf8(c.sql));
    // An expected denial looks only at whether the statement failed; the value it answered is
    // printed if it was allowed after all. Otherwise success is checked first, so that an
    // unexpected refusal shows the database's message and not a bare mismatch of 0 against the
    // count.
    if (c.expected == kDenied) {
        QVERIFY2(!out.ok, qPrintable(QStringLiteral("allowed, answered %1").arg(out.value)));
    } else {
        QVERIFY2(out.ok, qPrintable(out.error));
        QCOMPARE(out.value, c.expected);
    }
}

// Each row pairs a table with the columns an upsert names in ON CONFLICT. Changing a key in the
// schema breaks those upserts, and the matching row here fails.
void TestSchemaAccess::conflictKeysAreUnique_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("columns");
    QTest::addRow("card rows") << "deck_cards" << "deck_id, card_id";
    QTest::addRow("ratings") << "deck_ratings" << "deck_id, user_id";
    // The key leaves out goal_id, so a user has at most one link per deck: linking the deck to a
    // second goal conflicts with the first link.
    QTest::addRow("goal links") << "user_goal_decks" << "user_id, deck_id";
    QTest::addRow("covers") << "category_covers" << "category_key";
    QTest::addRow("cover candidates") << "category_cover_candidates" << "category_key";
    QTest::addRow("topic rules") << "topic_policy_rules" << "id";
    QTest::addRow("topic prompts") << "topic_policy_prompts" << "name";
    QTest::addRow("grammar domains") << "language_grammar_domains" << "language, domain";
    QTest::addRow("grammar overrides") << "grammar_topic_overrides" << "language, skill, domain, topic";
    QTest::addRow("settings") << "app_settings" << "id";
    QTest::addRow("previews") << "deck_previews" << "deck_id";
    QTest::addRow("display profiles") << "language_display_profiles" << "language_key";
    QTest::addRow("category domains") << "category_domains" << "language, skill, domain";
    QTest::addRow("shares") << "deck_shares" << "deck_id, user_id";
}

void TestSchemaAccess::conflictKeysAreUnique()
{
    QFETCH(QString, table);
    QFETCH(QString, columns);
    // ON CONFLICT (cols) is accepted only when a unique index covers exactly those columns.
    QVERIFY(m_su.transaction());
    // The insert selects from the table itself with "where false", so it writes nothing and needs
    // no column list, yet PostgreSQL still has to find a matching unique index and fails if there
    // is none. Table and column names cannot be bound, so they are put into the text.
    QSqlQuery q(m_su);
    const bool ok = q.exec(QStringLiteral("insert into %1 select * from %1 where false on conflict (%2) do nothing")
                               .arg(table, columns));
    const QString error = q.lastError().text();
    // Rolling back before the check matters because QVERIFY2 returns from the function on failure.
    // An aborted transaction left open on the shared superuser connection would make the following
    // tests fail as well.
    m_su.rollback();
    QVERIFY2(ok, qPrintable(error));
}

// Inserts a job as a client would, giving only the user and the request, and checks what the
// schema fills in: the status, a creation time and an id that is not empty. It then asks the
// catalogue whether changes to the jobs table are announced.
void TestSchemaAccess::newJobsReadQueuedAndArePublished()
{
    const Outcome out = runAs(Who::Alice,
                              QStringLiteral("with w as (insert into generation_jobs (user_id, request) values (?, '{\"topic\":\"x\"}') "
                                             "returning status, created_at, id) "
                                             "select count(*) from w where status = 'queued' and created_at is not null and id <> ''"),
                              {kAlice});
    QVERIFY2(out.ok, qPrintable(out.error));
    QCOMPARE(out.value, 1);

    // These are catalogue checks: the table belongs to the realtime publication, and the notify
    // trigger is attached to it. The regclass cast pins the trigger to the table in schema public,
    // since trigger names are unique only within one table.
    QSqlQuery q(m_su);
    QVERIFY(q.exec(QStringLiteral("select count(*) from pg_publication_tables where pubname = 'supabase_realtime' "
                                  "and tablename = 'generation_jobs'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(q.exec(QStringLiteral("select count(*) from pg_trigger where tgname = 'tivorn_realtime_notify' "
                                  "and tgrelid = 'public.generation_jobs'::regclass")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
}

// Follows the figures on "pub" through an insert, a replacement and a delete, all in one
// transaction so that the seeded rating of 4 is back afterwards. The figures have to follow
// without being written directly, as a user's own update of them has no effect.
void TestSchemaAccess::ratingsMaintainTheDeckFigures()
{
    QVERIFY(m_gw.transaction());
    QSqlQuery q(m_gw);
    QVERIFY(actAs(q, Who::Bob));
    q.prepare(QStringLiteral("insert into deck_ratings (deck_id, user_id, rating) values ('pub', ?, 2)"));
    q.addBindValue(kBob);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    // Switching callers in mid-transaction works because PostgreSQL checks SET ROLE against the
    // login of the session, not against the role currently taken on.
    QVERIFY(actAs(q, Who::Alice));
    // The same user rating again replaces her rating (the client's upsert).
    q.prepare(QStringLiteral("insert into deck_ratings (deck_id, user_id, rating) values ('pub', ?, 5) "
                             "on conflict (deck_id, user_id) do update set rating = excluded.rating"));
    q.addBindValue(kAlice);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QVERIFY(q.exec(QStringLiteral("select rating_avg, rating_count from decks where id = 'pub'")));
    QVERIFY(q.next());
    // Bob's 2 and Alice's new 5 average (2 + 5) / 2 = 3.5 over two ratings. If her old 4 still
    // counted, there would be three ratings and an average of about 3.67.
    QCOMPARE(q.value(0).toDouble(), 3.5);
    QCOMPARE(q.value(1).toInt(), 2);
    // The statement names every rating of the deck, but it runs as Alice and reaches only her own
    // row. Bob's 2 survives, which gives the average 2.0 over one rating checked below.
    QVERIFY(q.exec(QStringLiteral("delete from deck_ratings where deck_id = 'pub'")));
    QVERIFY(q.exec(QStringLiteral("select rating_avg, rating_count from decks where id = 'pub'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toDouble(), 2.0);
    QCOMPARE(q.value(1).toInt(), 1);
    m_gw.rollback();
}

void TestSchemaAccess::analyticsFromAnotherSessionIsKeptWithoutUser()
{
    // A batch recorded by Alice but sent after she signed out (no session) or by the
    // next user must not be refused, or it would block the client's queue for good.
    const struct {
        // The caller who sends the event, the user id written in it, and the user id that has to
        // be stored. Only an id equal to the sender's own survives; the other events are kept with
        // a null user.
        Who who;
        QString userId;
        QString expectedUser;
    } sends[] = {
        {Who::Anon, kAlice, QString()},
        {Who::Bob, kAlice, QString()},
        {Who::Alice, kAlice, kAlice},
        {Who::Anon, QString(), QString()},
    };
    for (const auto &s : sends) {
        QVERIFY(m_gw.transaction());
        QSqlQuery q(m_gw);
        QVERIFY(actAs(q, s.who));
        q.prepare(QStringLiteral("insert into analytics_events (event_name, user_id, session_id, source, platform) "
                                 "values ('probe', ?, ?, 'app', 'windows')"));
        // An invalid QVariant is bound as SQL NULL, so an event without a user carries no id, not
        // an empty string.
        q.addBindValue(s.userId.isEmpty() ? QVariant() : QVariant(s.userId));
        // Caller name plus user id is different for each of the four sends, so the lookup by
        // session id below finds exactly the event just written.
        q.addBindValue(QStringLiteral("probe-") + QLatin1String(whoName(s.who)) + s.userId);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        // Commits, unlike most gateway transactions here, because the superuser reads over another
        // connection and sees only committed rows. It has to read the result, as none of the
        // callers can read analytics rows.
        QVERIFY(m_gw.commit());

        QSqlQuery check(m_su);
        check.prepare(QStringLiteral("select user_id from analytics_events where session_id = ?"));
        check.addBindValue(QStringLiteral("probe-") + QLatin1String(whoName(s.who)) + s.userId);
        QVERIFY(check.exec());
        QVERIFY(check.next());
        // A null user_id reads back as an empty string, and QString treats null and empty as
        // equal, so QString() stands for "no user".
        QCOMPARE(check.value(0).toString(), s.expectedUser);
    }
    // The events were committed and have to go: a leftover "probe" would be a second event name in
    // analytics_top_events, whose test expects a single row.
    QVERIFY(su(QStringLiteral("delete from analytics_events where event_name = 'probe'")));
}

// Each row holds a call, the column names in order and the number of rows. Most calls use named
// arguments, so renaming a parameter of those procedures fails here just as renaming a result
// column does.
void TestSchemaAccess::proceduresAnswerTheRowsTheClientReads_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<int>("rows");
    // Two rows, pub and cur. Owner can read all five decks directly, but browsing does not list
    // Alice's private "priv", although it too lies under "Languages".
    QTest::addRow("browse_decks_by_category")
        << "select * from browse_decks_by_category(category_path => 'Languages', scope => 'both', search => null, limit_count => 16, offset_count => 0)"
        << QStringList{"id", "topic", "difficulty", "card_count", "created_at", "category", "byte_size", "visibility",
                       "owner_id", "user_id", "master_id", "rating_avg", "rating_count"}
        << 2;
    // The two decks Owner can browse share the beginning of their category path and are gathered
    // into one entry. Bob's private decks under "Science" add none.
    QTest::addRow("browse_goal_index")
        << "select * from browse_goal_index(scope => 'both', search => null, limit_count => 24, offset_count => 0)"
        << QStringList{"category_path", "display_name", "deck_count", "child_count"} << 1;
    QTest::addRow("analytics_summary")
        << "select * from analytics_summary(start_ts => now() - interval '1 day', end_ts => now() + interval '1 day')"
        << QStringList{"total_events", "unique_users", "sessions", "generation_starts", "generation_completes",
                       "review_sessions", "downloads", "uploads"}
        << 1;
    QTest::addRow("analytics_top_events")
        << "select * from analytics_top_events(start_ts => now() - interval '1 day', end_ts => now() + interval '1 day', limit_count => 6)"
        << QStringList{"event_name", "total"} << 1;
    // The window spans two days of hourly buckets, yet one row is expected: only the hour of the
    // seeded event is answered, and empty hours are left out.
    QTest::addRow("analytics_timeseries")
        << "select * from analytics_timeseries(start_ts => now() - interval '1 day', end_ts => now() + interval '1 day', bucket_key => 'hour')"
        << QStringList{"bucket", "generation_starts", "generation_completes", "review_sessions", "downloads", "uploads"} << 1;
    // The opposite of the time series: no event of this kind is seeded, and still all 12 buckets
    // asked for are answered, so empty ones are listed.
    QTest::addRow("analytics_duration_histogram")
        << "select * from analytics_duration_histogram(start_ts => null, end_ts => null, event_key => 'review_session_ended', bucket_ms => 30000, max_buckets => 12)"
        << QStringList{"bucket_index", "bucket_start_ms", "bucket_end_ms", "total"} << 12;
    // A function called in the select list answers one column, named after the function.
    QTest::addRow("cancel_generation_job")
        << "select cancel_generation_job(job_id => 'j_bob')" << QStringList{"cancel_generation_job"} << 1;
}

// Runs every call as Owner, because the analytics procedures refuse other signed-in users. Names
// and rows are collected first and compared after the rollback, which also undoes the cancelling
// of j_bob.
void TestSchemaAccess::proceduresAnswerTheRowsTheClientReads()
{
    QFETCH(QString, call);
    QFETCH(QStringList, columns);
    QFETCH(int, rows);
    QVERIFY(m_gw.transaction());
    QSqlQuery q(m_gw);
    QVERIFY(actAs(q, Who::Owner));
    const bool ok = q.exec(call);
    const QString error = q.lastError().text();
    QStringList names;
    int count = 0;
    if (ok) {
        // The record describes the result's columns even when there are no rows, so the names can
        // be read before stepping through them.
        const QSqlRecord rec = q.record();
        for (int i = 0; i < rec.count(); ++i)
            names << rec.fieldName(i);
        while (q.next())
            ++count;
    }
    // The transaction is closed before any check, since a failing check returns at once and would
    // leave it open on the connection that later tests share.
    m_gw.rollback();
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(names, columns);
    QCOMPARE(count, rows);
}

// Checks which decks browsing lists, and in what order. Letter case and the spaces around ">" do
// not matter, but each path segment has to match as a whole: "Languages > Span" finds nothing
// although "Spanish" begins with it. The same path gives Alice "priv" and Bob not, as visibility
// applies here too.
void TestSchemaAccess::browseFollowsCategoryAndSearch()
{
    const struct {
        Who who;
        QString path;
        QVariant search;
        QString expected;  // ids, newest first
    } cases[] = {
        {Who::Alice, QStringLiteral("Languages > Spanish"), {}, QStringLiteral("cur,priv,pub")},
        {Who::Alice, QStringLiteral("languages>spanish"), {}, QStringLiteral("cur,priv,pub")},
        {Who::Alice, QStringLiteral("Languages > Span"), {}, QString()},
        {Who::Bob, QStringLiteral("Languages > Spanish"), {}, QStringLiteral("cur,pub")},
        {Who::Alice, QString(), QStringLiteral("food"), QStringLiteral("pub")},
        {Who::Anon, QStringLiteral("Science"), {}, QString()},
        {Who::Bob, QStringLiteral("Science"), {}, QStringLiteral("shared,bobs")},
    };
    for (const auto &c : cases) {
        QVERIFY(m_gw.transaction());
        QSqlQuery q(m_gw);
        QVERIFY(actAs(q, c.who));
        q.prepare(QStringLiteral("select id from browse_decks_by_category(?, 'both', ?, 50, 0)"));
        q.addBindValue(c.path);
        // A missing search is bound as a null of string type, which reaches the procedure as SQL
        // NULL, meaning no filter.
        q.addBindValue(c.search.isValid() ? c.search : QVariant(QMetaType::fromType<QString>()));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QStringList ids;
        while (q.next())
            ids << q.value(0).toString();
        m_gw.rollback();
        QCOMPARE(ids.join(u','), c.expected);
    }
    // An unknown scope has to raise an error and not quietly answer nothing. The message is
    // checked as well, so a failure for some other reason does not pass.
    const Outcome bad = runAs(Who::Alice, QStringLiteral("select count(*) from browse_decks_by_category('', 'everything', null, 5, 0)"));
    QVERIFY(!bad.ok);
    QVERIFY2(bad.error.contains(QLatin1String("Unknown browse scope")), qPrintable(bad.error));
}

// Commits five labels and asks for matches to one vector. "Short" has two numbers against the
// query's three, "Broken" is no vector at all, and "Food" is French: all three have to be left out
// without failing the call. "Travel" shows that round brackets, loose spaces and other letter case
// are accepted.
void TestSchemaAccess::matchCategoryDomainsRanksByCosine()
{
    QVERIFY(su(QStringLiteral(
        "insert into category_domains (id, language, skill, domain, embedding) values "
        "('m1', 'Spanish', 'Vocabulary', 'Food & Drink', '[1,0,0]'),"
        "('m2', 'spanish', 'vocabulary', 'Travel', '( 0.6, 0.8 , 0 )'),"
        "('m3', 'Spanish', 'Vocabulary', 'Short', '[1,0]'),"
        "('m4', 'Spanish', 'Vocabulary', 'Broken', 'not numbers'),"
        "('m5', 'French', 'Vocabulary', 'Food', '[1,0,0]')")));
    QVERIFY(m_gw.transaction());
    QSqlQuery q(m_gw);
    QVERIFY(actAs(q, Who::Alice));
    q.prepare(QStringLiteral("select domain, similarity from match_category_domains("
                             "query_embedding => ?, match_count => ?, match_threshold => ?, match_language => ?, match_skill => ?)"));
    q.addBindValue(QStringLiteral("[0.9,0.1,0]"));
    // A limit of 5 and a threshold of 0 cut off neither of the two usable labels, so the result
    // depends only on language, skill and readable vectors.
    q.addBindValue(5);
    q.addBindValue(0.0);
    q.addBindValue(QStringLiteral("SPANISH"));
    q.addBindValue(QStringLiteral("Vocabulary"));
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    QStringList domains;
    QList<double> sims;
    while (q.next()) {
        domains << q.value(0).toString();
        sims << q.value(1).toDouble();
    }
    m_gw.rollback();
    QCOMPARE(domains, (QStringList{"Food & Drink", "Travel"}));
    // Cosine similarity is the dot product over the product of the lengths. The query (0.9, 0.1,
    // 0) has length sqrt(0.82); against (1, 0, 0) of length 1 this gives 0.9 / sqrt(0.82), about
    // 0.994.
    QVERIFY(qAbs(sims[0] - 0.9 / std::sqrt(0.82)) < 1e-9);
    // Against (0.6, 0.8, 0), also of length 1, the dot product is 0.9 * 0.6 + 0.1 * 0.8 = 0.62,
    // giving about 0.685 and so the second place.
    QVERIFY(qAbs(sims[1] - (0.54 + 0.08) / std::sqrt(0.82)) < 1e-9);
    // In LIKE the underscore stands for any one character, so this removes m1 to m5, which were
    // committed above.
    QVERIFY(su(QStringLiteral("delete from category_domains where id like 'm_'")));
}

// The latency test's finished rows stay in the queue: their user cannot delete them (only an
// owner deletes jobs).
void TestSchemaAccess::latencyProbeRowsStayWithTheirUser()
{
    QVERIFY(su(QStringLiteral("insert into generation_jobs (id, user_id, request, job_type, status) values "
                              "('lp1', '%1', '{\"latency_check\": true}', 'latency_check', 'completed')").arg(kAlice)));
    QSqlDatabase db = m_cluster.connect(PgCluster::Login::Authenticator);
    QVERIFY(db.transaction());
    QSqlQuery q(db);
    QVERIFY(actAs(q, Who::Alice));
    // The delete is not refused with an error: the policies hide the row from it, so it succeeds
    // and removes none.
    QVERIFY(q.exec(QStringLiteral("with w as (delete from generation_jobs where id = 'lp1' returning 1) select count(*) from w")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    db.rollback();
    // The row was committed by the superuser. Left in place it would raise the job counts that the
    // seeds are meant to give.
    QVERIFY(su(QStringLiteral("delete from generation_jobs where id = 'lp1'")));
}

// Two connections claim in turn, the second while the first has not committed. All of it runs on
// one thread, so a second claim that waited for the first one's row lock would hang the test; the
// second worker has to pass over the locked job and get the next.
void TestSchemaAccess::claimGivesDistinctJobsToConcurrentWorkers()
{
    QVERIFY(su(QStringLiteral("insert into generation_jobs (id, user_id, request, job_type, created_at) values "
                              "('q1', '%1', '{}', 'claim_probe', now() - interval '2 s'),"
                              "('q2', '%1', '{}', 'claim_probe', now() - interval '1 s')").arg(kAlice)));
    QSqlDatabase w1 = m_cluster.connect(PgCluster::Login::Authenticator);
    QSqlDatabase w2 = m_cluster.connect(PgCluster::Login::Authenticator);
    // Answers "id/status/worker" for a claimed job, an empty string when there is none, and the
    // error text on failure, so one comparison covers all three outcomes and a failure explains
    // itself.
    const auto claim = [](QSqlDatabase &db, const QString &worker) -> QString {
        QSqlQuery q(db);
        q.exec(QStringLiteral("set local role service_role"));
        // The type filter keeps the claims to the two probe jobs, so the seeded queue is not
        // touched.
        q.prepare(QStringLiteral("select id, status, claimed_by from claim_generation_job(?, array['claim_probe'])"));
        q.addBindValue(worker);
        if (!q.exec())
            return QStringLiteral("error: ") + q.lastError().text();
        if (!q.next())
            return QString();
        return q.value(0).toString() + u'/' + q.value(1).toString() + u'/' + q.value(2).toString();
    };
    // Both workers hold their claim open at the same time.
    QVERIFY(w1.transaction());
    QVERIFY(w2.transaction());
    const QString first = claim(w1, QStringLiteral("w1"));
    const QString second = claim(w2, QStringLiteral("w2"));
    // q1 was created a second earlier than q2, so the oldest job goes out first.
    QCOMPARE(first, QStringLiteral("q1/running/w1"));
    QCOMPARE(second, QStringLiteral("q2/running/w2"));
    QVERIFY(w1.commit());
    QVERIFY(w2.commit());
    QVERIFY(w1.transaction());
    // Both jobs are now committed as running, so a further claim finds none and answers an empty
    // string.
    QCOMPARE(claim(w1, QStringLiteral("w1")), QString());
    w1.rollback();
    QVERIFY(su(QStringLiteral("delete from generation_jobs where job_type = 'claim_probe'")));
}

// Takes one job through the worker's calls in order: claim, report progress, finish. It runs in a
// single transaction, and only the insert before it is committed.
void TestSchemaAccess::workerWritesProgressAndResult()
{
    QVERIFY(su(QStringLiteral("insert into generation_jobs (id, user_id, request, job_type) values "
                              "('p1', '%1', '{}', 'progress_probe')").arg(kAlice)));
    QVERIFY(m_gw.transaction());
    QSqlQuery q(m_gw);
    QVERIFY(q.exec(QStringLiteral("set local role service_role")));
    // The job has its own type, so this claim cannot pick up a seeded one. The claim comes first,
    // as the worker reports on a job it has taken.
    QVERIFY(q.exec(QStringLiteral("select id from claim_generation_job('w1', array['progress_probe'])")));
    QVERIFY(q.next());
    QVERIFY(q.exec(QStringLiteral("select update_generation_job_progress('p1', '{\"stage\":\"images\",\"completed\":2,\"total\":5}')")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toBool(), true);
    QVERIFY(q.exec(QStringLiteral("select finish_generation_job('p1', 'completed', null, 'pub')")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toBool(), true);
    // Once the job is finished, a late progress report answers false and changes nothing: the
    // stage read below is still "images", not the empty object sent here.
    QVERIFY(q.exec(QStringLiteral("select update_generation_job_progress('p1', '{}')")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toBool(), false);
    QVERIFY(q.exec(QStringLiteral("select status, result_deck_id, progress->>'stage', finished_at is not null "
                                  "from generation_jobs where id = 'p1'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("completed"));
    QCOMPARE(q.value(1).toString(), QStringLiteral("pub"));
    QCOMPARE(q.value(2).toString(), QStringLiteral("images"));
    QCOMPARE(q.value(3).toBool(), true);
    // This has to be the last statement. The expected error aborts the transaction, after which
    // PostgreSQL accepts nothing but its end, so the checks of the stored row come before it.
    QVERIFY(!q.exec(QStringLiteral("select finish_generation_job('p1', 'canceled', null, null)")));
    m_gw.rollback();
    QVERIFY(su(QStringLiteral("delete from generation_jobs where id = 'p1'")));
}

// Texts that would do harm or be misread if they were pasted into SQL, used as a pattern or
// converted carelessly.
void TestSchemaAccess::hostileTextStaysData_data()
{
    QTest::addColumn<QString>("text");
    QTest::addRow("statement break") << QStringLiteral("x'); delete from decks; --");
    QTest::addRow("like wildcards") << QStringLiteral("x%_%");
    // In a LIKE pattern a backslash escapes the next character, so an unescaped search for this
    // text would look for "ab" and miss the deck that holds it.
    QTest::addRow("backslash and quotes") << QStringLiteral("a\\b\"c'd");
    QTest::addRow("json") << QStringLiteral("{\"role\":\"owner\"}");
    // Mixes an accented letter, Japanese characters and a character beyond U+FFFF, which QString
    // stores as two units and UTF-8 as four bytes.
    QTest::addRow("unicode") << QStringLiteral("Espa\u00f1ol \u65e5\u672c\u8a9e \U0001F600");
}

// Stores each text as the topic and inside the category of a private deck, then looks it up by
// equality, by browse search and through the goal index. Each has to find this deck alone. The
// rollback at the end removes it again.
void TestSchemaAccess::hostileTextStaysData()
{
    QFETCH(QString, text);
    QVERIFY(m_gw.transaction());
    QSqlQuery q(m_gw);
    QVERIFY(actAs(q, Who::Alice));
    q.prepare(QStringLiteral("insert into decks (id, topic, category, visibility, owner_id) values ('h', ?, ?, 'private', ?)"));
    q.addBindValue(text);
    q.addBindValue(QStringLiteral("Tests > ") + text);
    q.addBindValue(kAlice);
    QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    q.prepare(QStringLiteral("select topic from decks where topic = ?"));
    q.addBindValue(text);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), text);
    // Search text is matched literally: wildcards in it match only themselves.
    q.prepare(QStringLiteral("select string_agg(id, ',') from browse_decks_by_category('', 'mine', ?, 50, 0)"));
    q.addBindValue(text);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("h"));
    q.prepare(QStringLiteral("select count(*) from browse_goal_index('mine', ?, 24, 0)"));
    q.addBindValue(text);
    QVERIFY(q.exec());
    QVERIFY(q.next());
    // The text is also the last segment of the deck's category path, and it still yields a single
    // entry in the index.
    QCOMPARE(q.value(0).toInt(), 1);
    q.prepare(QStringLiteral("select count(*) from decks"));
    QVERIFY(q.exec());
    QVERIFY(q.next());
    // Alice's four visible decks plus the new one. A "delete from decks" that had run as SQL would
    // have taken her own decks with it and lowered the count.
    QCOMPARE(q.value(0).toInt(), 5);
    m_gw.rollback();
}

// The moc file has to be included below because the Q_OBJECT class is declared in a .cpp file.
// Without its generated code Qt Test could not find the private slots, and the class would not
// link.
TIVORN_TEST_GUILESS_MAIN(TestSchemaAccess)
#include "test_schema_access.moc"
