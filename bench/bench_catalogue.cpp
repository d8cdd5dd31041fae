// The shared catalogue through the local gateway, each against a baseline measured in the same
// run:
// - Download: one 320-card deck (a 40 KB image and a 15 KB audio clip per card) fetched with
//   SupabaseDeckService::fetchDeckById, which asks for its files one at a time, against reading
//   the same deck row, card rows and media files straight from the database and the gateway's
//   storage folder, also one file at a time (one lookup and one read per file). Counters
//   "gateway_ms_per_file" and "direct_ms_per_file" are each side's time over the 640 files;
//   "ratio" = gateway time / direct time, the cost of one file through the gateway against a
//   direct read of it. The CPU time each side
//   spent is counted too (every thread of the client process, of the gateway and of the database
//   sessions serving them; *_cpu_ms per download): "cpu_ratio" = all the download's CPU time /
//   the direct read's. On a machine whose cores are busy with other work the wall-time ratio
//   follows the CPU ratio; on an idle one, how much of it runs side by side.
// - Browse page: one page of the browse procedure for a category holding a tenth of the
//   catalogue, timed in the database as a signed-in user (policies applied), with a catalogue of
//   1,000 decks and then of 10,000. Counter "growth" = time at 10,000 / time at 1,000; "seq_scans"
//   counts sequential scans in the plan of the procedure's statement (EXPLAIN ANALYZE). The same
//   page searched for two words ("search_" counters): one in every deck's path, one in a few titles.
// - Goal index: the first page of browse_goal_index and the last page of a goal holding a tenth
//   of the catalogue, as a signed-in user in the database, with 10,000 and then 100,000 decks;
//   "goal_growth" and "page_growth" = time at 100,000 / time at 10,000 (goal: at most 12). Beside
//   them, in the same run, the statements they replaced: the grouping of every visible deck
//   ("grouped_") and the goal's page sorted whole ("sorted_page_").
// - Cards under the row policies: a private deck of 10,000 cards read whole by its owner, a
//   learner (the policies applied), against the same read by the service role (no policies), both
//   through the gateway's data API and, to show the policies' own share, as the JSON of the rows in
//   the database. Counters "ratio" (gateway) and "db_ratio" = learner's median / service role's;
//   the goal is under 2. Run after the browse page, the catalogue holds 10,000 decks besides.
// The cluster and the gateway are private to the run and stop at the end.

#include "bench_support.h"
#include "gateway_fixture.h"
#include "wait_task.h"

#include "platform/json.h"
#include "services/api_config.h"
#include "services/supabase_deck_service.h"
#include "supabase/session_storage.h"
#include "supabase/supabase_auth.h"
#include "supabase/supabase_client.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr int kCards = 320;
constexpr int kImageBytes = 40 * 1024;
constexpr int kAudioBytes = 15 * 1024;
constexpr int kBrowsePage = 30;
constexpr int kBrowseRepeats = 200;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QByteArray randomBytes(int size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// CPU time so far of every thread of the given processes (scheduler statistics, nanoseconds).
double cpuMs(std::initializer_list<qint64> pids) {
    double ns = 0;
    for (const qint64 pid : pids) {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
            if (stat.open(QIODevice::ReadOnly)) ns += stat.readAll().split(' ').value(0).toDouble();
        }
    }
    return ns / 1e6;
}

double cpuMs(const std::vector<qint64>& pids) {
    double total = 0;
    for (const qint64 pid : pids) total += cpuMs({pid});
    return total;
}

// The database sessions of the gateway (one per pool thread that has served a request).
std::vector<qint64> gatewaySessions(QSqlDatabase& db) {
    std::vector<qint64> pids;
    QSqlQuery q(db);
    q.exec(QStringLiteral("select pid from pg_stat_activity where application_name = 'tivorn-backend'"));
    while (q.next()) pids.push_back(q.value(0).toLongLong());
    return pids;
}

struct Run {
    std::unique_ptr<GatewayFixture> backend;
    std::unique_ptr<SupabaseClient> client;
    QString userId;
    QString deckId;
    QString error;
};

Run& run() {
    static Run r;
    return r;
}

bool setUp() {
    Run& r = run();
    r.backend = std::make_unique<GatewayFixture>(benchsupport::backendBinary());
    // The gateway as it is deployed (its default pool of eight threads), not the tests' four.
    if (!r.backend->start({}, {QStringLiteral("threads=8")})) {
        r.error = r.backend->error();
        return false;
    }
    ApiConfig::setValues({{QStringLiteral("SUPABASE_URL"), r.backend->url().toString()},
                          {QStringLiteral("SUPABASE_ANON_KEY"), r.backend->anonKey()}});
    SupabaseClientOptions options;
    options.sessionStorage = std::make_shared<MemorySessionStorage>();
    options.autoRefreshToken = false;
    r.client = std::make_unique<SupabaseClient>(r.backend->url(), r.backend->anonKey(), options);
    const auto session = testsupport::waitTask(r.client->auth().signUp(
        QStringLiteral("bench@example.test"), QStringLiteral("secret-pass"), Json::object(), QStringLiteral("tivorn://auth")));
    if (!session) {
        r.error = QStringLiteral("sign-up gave no session");
        return false;
    }
    r.userId = session->userId();

    DeckDraft deck;
    deck.topic = QStringLiteral("Benchmark deck");
    deck.difficulty = QStringLiteral("Intermediate");
    deck.language = QStringLiteral("Spanish");
    deck.category = QStringLiteral("Languages > Spanish > Vocabulary");
    deck.visibility = DeckVisibility::Public;
    for (int i = 0; i < kCards; ++i) {
        FlashcardDraft card;
        card.id = QStringLiteral("card-%1").arg(i);
        card.question = QStringLiteral("Pregunta número %1").arg(i);
        card.answer = QStringLiteral("Answer number %1").arg(i);
        card.imagePrompt = QStringLiteral("An illustration of item %1").arg(i);
        card.audioText = QStringLiteral("Pregunta %1").arg(i);
        card.imageBytes = randomBytes(kImageBytes, quint32(i));
        card.audioBytes = randomBytes(kAudioBytes, quint32(i + 100000));
        deck.cards.append(card);
    }
    SupabaseDeckService service(r.client.get());
    try {
        r.deckId = testsupport::waitTask(service.uploadDeck(deck)).id;
    } catch (const std::exception& e) {
        r.error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

// The same deck read without the gateway: its row, its card rows, and each media object looked
// up by bucket and path and read from the storage folder.
qint64 readDirect(QSqlDatabase& db, const QString& deckId) {
    qint64 bytes = 0;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select row_to_json(d)::text from public.decks d where id = ?"));
    q.addBindValue(deckId);
    if (!q.exec() || !q.next()) return -1;
    bytes += q.value(0).toByteArray().size();
    q.prepare(QStringLiteral("select coalesce(json_agg(c order by c.card_index), '[]')::text from public.deck_cards c where c.deck_id = ?"));
    q.addBindValue(deckId);
    if (!q.exec() || !q.next()) return -1;
    const Json rows = json::parse(q.value(0).toByteArray());
    bytes += q.value(0).toByteArray().size();
    QSqlQuery object(db);
    object.prepare(QStringLiteral("select id::text, id::text || coalesce('.' || version::text, '') from storage.objects where bucket_id = ? and name = ?"));
    const QString storage = QDir(run().backend->dataDir()).filePath(QStringLiteral("storage/objects"));
    for (const Json& row : rows) {
        for (const auto& [bucket, key] : {std::pair{ApiConfig::supabaseImagesBucket(), "image_path"},
                                          std::pair{ApiConfig::supabaseAudioBucket(), "audio_path"}}) {
            const auto path = json::text(json::at(row, key));
            if (!path) continue;
            object.addBindValue(bucket);
            object.addBindValue(*path);
            if (!object.exec() || !object.next()) return -1;
            const QString id = object.value(0).toString();
            QFile file(storage + '/' + id.left(2) + '/' + object.value(1).toString());
            if (!file.open(QIODevice::ReadOnly)) return -1;
            bytes += file.readAll().size();
        }
    }
    return bytes;
}

void BM_DeckDownload(benchmark::State& state) {
    Run& r = run();
    QSqlDatabase db = r.backend->cluster().connect();
    QSqlQuery session(db);
    session.exec(QStringLiteral("select pg_backend_pid()"));
    const qint64 directSession = session.next() ? session.value(0).toLongLong() : 0;
    const qint64 self = QCoreApplication::applicationPid();
    const qint64 gatewayPid = r.backend->processId();
    SupabaseDeckService service(r.client.get());
    std::vector<double> gateway, direct, clientCpu, gatewayCpu, databaseCpu, directCpu;
    for (auto _ : state) {
        // Sessions the gateway opens during a download count from zero.
        std::vector<qint64> sessions = gatewaySessions(db);
        const double client0 = cpuMs({self}), gateway0 = cpuMs({gatewayPid}), database0 = cpuMs(sessions);
        auto start = Clock::now();
        const DeckDraft deck = testsupport::waitTask(service.fetchDeckById(r.deckId));
        gateway.push_back(msSince(start));
        const double client1 = cpuMs({self}), gateway1 = cpuMs({gatewayPid});
        double database1 = cpuMs(sessions);
        for (const qint64 pid : gatewaySessions(db))
            if (std::find(sessions.begin(), sessions.end(), pid) == sessions.end()) database1 += cpuMs({pid});
        clientCpu.push_back(client1 - client0);
        gatewayCpu.push_back(gateway1 - gateway0);
        databaseCpu.push_back(database1 - database0);
        if (deck.cards.size() != kCards) state.SkipWithError("the download is incomplete");

        const double direct0 = cpuMs({self, directSession});
        start = Clock::now();
        if (readDirect(db, r.deckId) < qint64(kCards) * (kImageBytes + kAudioBytes)) state.SkipWithError("the direct read failed");
        direct.push_back(msSince(start));
        directCpu.push_back(cpuMs({self, directSession}) - direct0);
        state.SetIterationTime(gateway.back() / 1000.0);
    }
    const auto median = [](const std::vector<double>& v) { return benchsupport::percentile(v, 0.5); };
    const double g = median(gateway);
    const double d = median(direct);
    state.counters["gateway_ms"] = g;
    state.counters["direct_ms"] = d;
    state.counters["ratio"] = d > 0 ? g / d : 0;
    state.counters["MB"] = double(kCards) * (kImageBytes + kAudioBytes) / (1024.0 * 1024.0);
    // One request per media file, made in sequence (the two row reads are counted in with them).
    const double files = 2.0 * kCards;
    state.counters["gateway_ms_per_file"] = g / files;
    state.counters["direct_ms_per_file"] = d / files;
    state.counters["client_cpu_ms"] = median(clientCpu);
    state.counters["gateway_cpu_ms"] = median(gatewayCpu);
    state.counters["database_cpu_ms"] = median(databaseCpu);
    state.counters["direct_cpu_ms"] = median(directCpu);
    const double all = median(clientCpu) + median(gatewayCpu) + median(databaseCpu);
    state.counters["cpu_ratio"] = median(directCpu) > 0 ? all / median(directCpu) : 0;
}
BENCHMARK(BM_DeckDownload)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Decks numbered [from, to): ten top-level areas, a tenth private, owners spread over 50 users.
bool seedDecks(QSqlDatabase& db, int from, int to) {
    QSqlQuery q(db);
    const QString sql = QStringLiteral(
        "insert into public.decks (topic, difficulty, category, language, card_count, visibility, owner_id, created_at) "
        "select 'Deck ' || n, 'Beginner', "
        "       (array['Languages > Spanish', 'Languages > French', 'Study > Science', 'Study > History', "
        "               'Hobbies > Cooking', 'Work > Programming', 'Languages > German', 'Study > Maths', "
        "               'Hobbies > Music', 'Work > Management'])[1 + n % 10] "
        "       || ' > Topic ' || (n / 10) % 7, "
        "       'Spanish', 20, case when n % 10 = 3 then 'private' else 'public' end, "
        "       '00000000-0000-4000-8000-0000000000' || lpad(((n * 7) % 50)::text, 2, '0'), "
        "       now() - (n || ' minutes')::interval "
        "  from generate_series(%1, %2) as n");
    if (!q.exec(sql.arg(from).arg(to - 1))) return false;
    return q.exec(QStringLiteral("analyze public.decks"));
}

struct BrowseFigures {
    double medianMs = 0;
    int seqScans = 0;
    double planMs = 0;
};

// One browse page as a signed-in user, inside the database: the procedure timed as a whole, and
// the plan of the statement it runs.
BrowseFigures measureBrowse(QSqlDatabase& db, const QString& userId, const QString& label, const QString& search = {}) {
    BrowseFigures figures;
    QSqlQuery q(db);
    const QString claims = QStringLiteral(R"({"sub": "%1", "role": "authenticated"})").arg(userId);
    // The procedure runs with its owner's rights for the signed-in caller; its statement is
    // examined the same way (the session's superuser, with the caller's claims).
    auto asUser = [&](bool callerRole) {
        q.exec(QStringLiteral("begin"));
        if (callerRole) q.exec(QStringLiteral("set local role authenticated"));
        q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, true)"));
        q.addBindValue(claims);
        q.exec();
    };
    std::vector<double> times;
    for (int i = 0; i < kBrowseRepeats; ++i) {
        asUser(true);
        q.prepare(QStringLiteral("select count(*) from public.browse_decks_by_category(?, 'both', ?, ?, ?)"));
        q.addBindValue(QStringLiteral("Languages > Spanish"));
        q.addBindValue(search.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(search));
        q.addBindValue(kBrowsePage);
        q.addBindValue((i % 3) * kBrowsePage);
        const auto start = Clock::now();
        q.exec();
        q.next();
        times.push_back(msSince(start));
        q.exec(QStringLiteral("commit"));
    }
    figures.medianMs = benchsupport::percentile(times, 0.5);

    asUser(false);
    q.prepare(QStringLiteral("select private.browse_decks_statement(true, cardinality(private.browse_search_patterns(?)), 'both', false, 0, 2), "
                             "private.browse_search_patterns(?)::text"));
    q.addBindValue(search);
    q.addBindValue(search);
    q.exec();
    q.next();
    const QString statement = q.value(0).toString();
    const QString patterns = q.value(1).toString();
    static int statements = 0;
    const QString name = QStringLiteral("browse_page_%1").arg(++statements);
    q.exec(QStringLiteral("prepare %1(text, text, text[], text, integer, integer) as ").arg(name) + statement);
    // Literal arguments: the driver's own prepared statements cannot run EXECUTE.
    if (q.exec(QStringLiteral("explain (analyze, format json) execute %1('languages > spanish', "
                              "'languages > spanish > %', '%5', '%2', %3, %4)")
                   .arg(name, userId)
                   .arg(kBrowsePage)
                   .arg(2 * kBrowsePage)
                   .arg(patterns)) &&
        q.next()) {
        const QString plan = q.value(0).toString();
        figures.seqScans = plan.count(QStringLiteral("\"Seq Scan\""));
        const Json parsed = json::parse(plan);
        if (parsed.is_array() && !parsed.empty()) figures.planMs = json::number(json::at(parsed[0], "Execution Time")).value_or(0);
        {
            QStringList nodes;
            std::function<void(const Json&)> walk = [&](const Json& node) {
                QString name = json::text(json::at(node, "Node Type")).value_or(QString());
                if (const auto index = json::text(json::at(node, "Index Name"))) name += QStringLiteral(" on ") + *index;
                nodes << name;
                for (const Json& child : json::at(node, "Plans")) walk(child);
            };
            if (parsed.is_array() && !parsed.empty()) walk(json::at(parsed[0], "Plan"));
            fprintf(stderr, "browse plan, %s: %s\n", qPrintable(label), qPrintable(nodes.join(QStringLiteral(" / "))));
        }
    } else {
        fprintf(stderr, "explain failed: %s\n", qPrintable(q.lastError().text()));
        figures.seqScans = -1;
    }
    q.exec(QStringLiteral("rollback"));
    return figures;
}

void BM_BrowsePage(benchmark::State& state) {
    Run& r = run();
    QSqlDatabase db = r.backend->cluster().connect();
    QSqlQuery(db).exec(QStringLiteral("delete from public.decks where topic like 'Deck %'"));
    BrowseFigures small, large, smallSearch, largeSearch;
    const QString search = QStringLiteral("Spanish 770");
    for (auto _ : state) {
        if (!seedDecks(db, 0, 1000)) state.SkipWithError("seeding 1,000 decks failed");
        small = measureBrowse(db, r.userId, QStringLiteral("1,000 decks"));
        smallSearch = measureBrowse(db, r.userId, QStringLiteral("1,000 decks, searched"), search);
        if (!seedDecks(db, 1000, 10000)) state.SkipWithError("seeding 10,000 decks failed");
        large = measureBrowse(db, r.userId, QStringLiteral("10,000 decks"));
        largeSearch = measureBrowse(db, r.userId, QStringLiteral("10,000 decks, searched"), search);
        state.SetIterationTime(large.medianMs / 1000.0);
    }
    state.counters["ms_1k"] = small.medianMs;
    state.counters["ms_10k"] = large.medianMs;
    state.counters["growth"] = small.medianMs > 0 ? large.medianMs / small.medianMs : 0;
    state.counters["plan_ms_1k"] = small.planMs;
    state.counters["plan_ms_10k"] = large.planMs;
    state.counters["seq_scans_1k"] = small.seqScans;
    state.counters["seq_scans_10k"] = large.seqScans;
    state.counters["search_ms_1k"] = smallSearch.medianMs;
    state.counters["search_ms_10k"] = largeSearch.medianMs;
    state.counters["search_seq_scans_10k"] = largeSearch.seqScans;
}
BENCHMARK(BM_BrowsePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Decks of the goal index benchmark numbered [from, to): a tenth under "Languages > Spanish"
// (the goal whose last page is read), the rest over 999 goals of three levels with a fourth below;
// 50 of them the signed-in user's own private decks.
bool seedGoalDecks(QSqlDatabase& db, const QString& userId, int from, int to) {
    QSqlQuery q(db);
    const QString sql = QStringLiteral(
        "insert into public.decks (id, topic, category, card_count, visibility, owner_id, created_at) "
        "select 'goal-' || n, 'Goal deck ' || n, "
        "       case when n % 10 = 0 then 'Languages > Spanish > Topic ' || n % 7 "
        "            else 'Area ' || n % 9 || ' > Sub ' || n % 27 || ' > Goal ' || n % 999 || ' > Leaf ' || n % 3 end, "
        "       20, case when n % 2000 = 0 then 'private' else 'public' end, "
        "       case when n % 2000 = 0 then '%3' end, timestamptz '2026-01-01' + n * interval '1 second' "
        "  from generate_series(%1, %2) as n");
    // In steps of 10,000, as a publishing run would add them.
    for (int start = from; start < to; start += 10000)
        if (!q.exec(sql.arg(start).arg(std::min(start + 10000, to) - 1).arg(userId))) return false;
    // As autovacuum does after a publishing run: the kept goal rows were rewritten once per deck.
    return q.exec(QStringLiteral("vacuum analyze public.decks, private.browse_goals, private.browse_goal_children"));
}

struct GoalFigures {
    double indexMs = 0, groupedMs = 0, pageMs = 0, unorderedPageMs = 0;
};

double medianOf(QSqlQuery& q, const QString& sql, int repeats) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        if (!q.exec(sql)) {
            fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
            return -1;
        }
        while (q.next()) {
        }
        times.push_back(msSince(start));
    }
    return benchsupport::percentile(times, 0.5);
}

// The first page of the goal index and the last page of a goal's decks as the signed-in user, each
// against the statement it replaces in the same run: the grouping of every visible deck, and the
// goal's page sorted whole.
GoalFigures measureGoals(QSqlDatabase& db, const QString& userId, int goalDecks) {
    GoalFigures f;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select set_config('request.jwt.claims', ?, false)"));
    q.addBindValue(QStringLiteral(R"({"sub": "%1", "role": "authenticated"})").arg(userId));
    q.exec();
    q.exec(QStringLiteral(
        "create or replace function pg_temp.grouped_goals(page integer, skipped integer) "
        "returns table (category_path text, display_name text, deck_count bigint, child_count bigint) "
        "language plpgsql as $$ begin return query execute private.browse_goals_statement(0, 'both') "
        "using '{}'::text[], private.uid(), page, skipped, '{}'::text[], '{}'::text[]; end $$"));
    q.exec(QStringLiteral(
        "create or replace function pg_temp.unordered_page(path text, page integer, skipped integer) returns setof text "
        "language plpgsql as $$ begin return query execute 'select id from (' || private.browse_decks_statement(true, 0, 'both') || ') p' "
        "using path, private.like_escape(path) || ' > %', '{}'::text[], private.uid(), page, skipped, '{}'::text[], '{}'::text[]; end $$"));
    const int last = (goalDecks - 1) / 24 * 24;
    f.indexMs = medianOf(q, QStringLiteral("select * from public.browse_goal_index('both', null, 24, 0)"), 30);
    f.groupedMs = medianOf(q, QStringLiteral("select * from pg_temp.grouped_goals(24, 0)"), 3);
    f.pageMs = medianOf(q, QStringLiteral("select id from public.browse_decks_by_category('Languages > Spanish', 'both', null, 24, %1)").arg(last), 30);
    f.unorderedPageMs = medianOf(q, QStringLiteral("select * from pg_temp.unordered_page('languages > spanish', 24, %1)").arg(last), 30);
    return f;
}

void BM_GoalIndex(benchmark::State& state) {
    Run& r = run();
    QSqlDatabase db = r.backend->cluster().connect();
    QSqlQuery(db).exec(QStringLiteral("delete from public.decks where id like 'goal-%'"));
    GoalFigures small, large;
    for (auto _ : state) {
        if (!seedGoalDecks(db, r.userId, 1, 10001)) state.SkipWithError("seeding 10,000 decks failed");
        small = measureGoals(db, r.userId, 1000);
        if (!seedGoalDecks(db, r.userId, 10001, 100001)) state.SkipWithError("seeding 100,000 decks failed");
        large = measureGoals(db, r.userId, 10000);
        state.SetIterationTime(large.indexMs / 1000.0);
    }
    QSqlQuery(db).exec(QStringLiteral("delete from public.decks where id like 'goal-%'"));
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["goal_ms_10k"] = small.indexMs;
    state.counters["goal_ms_100k"] = large.indexMs;
    state.counters["goal_growth"] = ratio(large.indexMs, small.indexMs);
    state.counters["grouped_ms_10k"] = small.groupedMs;
    state.counters["grouped_ms_100k"] = large.groupedMs;
    state.counters["grouped_growth"] = ratio(large.groupedMs, small.groupedMs);
    state.counters["page_ms_10k"] = small.pageMs;
    state.counters["page_ms_100k"] = large.pageMs;
    state.counters["page_growth"] = ratio(large.pageMs, small.pageMs);
    state.counters["sorted_page_ms_10k"] = small.unorderedPageMs;
    state.counters["sorted_page_ms_100k"] = large.unorderedPageMs;
    state.counters["sorted_page_growth"] = ratio(large.unorderedPageMs, small.unorderedPageMs);
}
BENCHMARK(BM_GoalIndex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kPolicyCards = 10000;
constexpr int kPolicyRounds = 7;

// The deck's cards as the JSON of its rows, read in the database as `claims` under `role`.
double readCardsInDatabase(QSqlDatabase& db, const QString& role, const QString& claims, const QString& deckId) {
    QSqlQuery q(db);
    q.exec(QStringLiteral("begin"));
    q.prepare(QStringLiteral("select set_config('role', ?, true), set_config('request.jwt.claims', ?, true)"));
    q.addBindValue(role);
    q.addBindValue(claims);
    q.exec();
    q.prepare(QStringLiteral("select length(coalesce(json_agg(c), '[]')::text) from public.deck_cards c where c.deck_id = ?"));
    q.addBindValue(deckId);
    const auto start = Clock::now();
    const bool ok = q.exec() && q.next() && q.value(0).toLongLong() > kPolicyCards * 100;
    const double ms = msSince(start);
    q.exec(QStringLiteral("commit"));
    return ok ? ms : -1;
}

// The deck's cards through the data API, as the client with `key` (and its session, if any) reads them.
double readCardsThroughGateway(SupabaseClient& client, const QString& deckId) {
    const auto start = Clock::now();
    const Json rows = testsupport::waitTask(client.from(QStringLiteral("deck_cards")).select(QStringLiteral("*")).eq(QStringLiteral("deck_id"), deckId).execute());
    const double ms = msSince(start);
    return rows.is_array() && rows.size() == size_t(kPolicyCards) ? ms : -1;
}

void BM_CardsUnderPolicies(benchmark::State& state) {
    Run& r = run();
    QSqlDatabase db = r.backend->cluster().connect();
    const QString deckId = QStringLiteral("policy-cards");
    QSqlQuery seed(db);
    seed.prepare(QStringLiteral("insert into public.decks (id, topic, visibility, owner_id) values (?, 'Policy cards', 'private', ?) "
                                "on conflict (id) do nothing"));
    seed.addBindValue(deckId);
    seed.addBindValue(r.userId);
    seed.exec();
    seed.prepare(QStringLiteral("insert into public.deck_cards (deck_id, card_id, card_index, question, answer, image_prompt) "
                                "select ?, 'card-' || i, i, 'Pregunta número ' || i, 'Answer number ' || i, 'An illustration of item ' || i "
                                "from generate_series(0, %1) i on conflict do nothing").arg(kPolicyCards - 1));
    seed.addBindValue(deckId);
    if (!seed.exec() || !seed.exec(QStringLiteral("analyze public.decks")) || !seed.exec(QStringLiteral("analyze public.deck_cards"))) {
        state.SkipWithError("seeding the cards failed");
        return;
    }
    SupabaseClientOptions options;
    options.sessionStorage = std::make_shared<MemorySessionStorage>();
    options.autoRefreshToken = false;
    SupabaseClient service(r.backend->url(), r.backend->serviceRoleKey(), options);
    const QString learnerClaims = QStringLiteral(R"({"sub": "%1", "role": "authenticated"})").arg(r.userId);
    const QString serviceClaims = QStringLiteral(R"({"role": "service_role"})");
    std::vector<double> learner, asService, dbLearner, dbService;
    for (auto _ : state) {
        // Alternated, so that a busy moment of the machine falls on both sides.
        for (int i = 0; i < kPolicyRounds; ++i) {
            learner.push_back(readCardsThroughGateway(*r.client, deckId));
            asService.push_back(readCardsThroughGateway(service, deckId));
            dbLearner.push_back(readCardsInDatabase(db, QStringLiteral("authenticated"), learnerClaims, deckId));
            dbService.push_back(readCardsInDatabase(db, QStringLiteral("service_role"), serviceClaims, deckId));
        }
        for (const auto* side : {&learner, &asService, &dbLearner, &dbService})
            if (std::any_of(side->begin(), side->end(), [](double ms) { return ms < 0; })) state.SkipWithError("a read failed");
        state.SetIterationTime(benchsupport::percentile(learner, 0.5) / 1000.0);
    }
    const double learnerMs = benchsupport::percentile(learner, 0.5), serviceMs = benchsupport::percentile(asService, 0.5);
    const double dbLearnerMs = benchsupport::percentile(dbLearner, 0.5), dbServiceMs = benchsupport::percentile(dbService, 0.5);
    state.counters["learner_ms"] = learnerMs;
    state.counters["service_ms"] = serviceMs;
    state.counters["ratio"] = serviceMs > 0 ? learnerMs / serviceMs : 0;
    state.counters["db_learner_ms"] = dbLearnerMs;
    state.counters["db_service_ms"] = dbServiceMs;
    state.counters["db_ratio"] = dbServiceMs > 0 ? dbLearnerMs / dbServiceMs : 0;
}
BENCHMARK(BM_CardsUnderPolicies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!setUp()) {
        fprintf(stderr, "catalogue benchmark set-up failed: %s\n", qPrintable(run().error));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    run().client.reset();
    run().backend->stop();
    return 0;
}
