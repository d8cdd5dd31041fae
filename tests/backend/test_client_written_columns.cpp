// What a client writes into the columns the server keeps: on every table a signed-in client may
// insert into or update (found from the roles' privileges and the row policies, so a new table is
// walked without a change here), a creation time is the time the server stored the row and stays
// so, an update time is the time of the write, and a count is never below 0.
//
// Each table is written the way the gateway runs a request (the client's role and claims set in
// the transaction) with a sample row made from the table's own definition; the row policies are
// set aside for the write, since who may write which row is not what is checked here. Everything
// happens in a transaction that is rolled back.

#include "pg_cluster.h"

#include "platform/json.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>
#include "test_main.h"

namespace {

const QString kClientWriterId = QStringLiteral("c0de0000-0000-4000-8000-00000000000c");

// Sample values for a table's required columns, its references made first (or taken where a row
// is there already), and the client's writes of such values, each answering the written row and
// where it lies.
const char* const kClientProbeFunctions = R"SQL(
create schema if not exists probe;
grant usage on schema probe to anon, authenticated;

create or replace function probe.sample_row(t regclass, depth integer default 0) returns jsonb
language plpgsql as $f$
declare
    r jsonb;
    v jsonb;
begin
    execute format('select to_jsonb(x) from %s x limit 1', t) into r;
    if r is not null then
        return r;
    end if;
    v := probe.sample_values(t, depth);
    if v = '{}' then
        execute format('insert into %s as x default values returning to_jsonb(x)', t) into r;
    else
        execute format('insert into %1$s as x (%2$s) select %2$s from jsonb_populate_record(null::%1$s, $1) returning to_jsonb(x)',
                       t, (select string_agg(quote_ident(k), ', ') from jsonb_object_keys(v) k))
            using v into r;
    end if;
    return r;
end
$f$;

create or replace function probe.sample_values(t regclass, depth integer default 0) returns jsonb
language plpgsql as $f$
declare
    v jsonb := '{}';
    fk record;
    a record;
    parent jsonb;
begin
    if depth > 5 then
        raise exception 'references of % nest too deep', t;
    end if;
    for fk in select c.confrelid::regclass as parent_table, c.conkey, c.confkey
                from pg_constraint c where c.conrelid = t and c.contype = 'f' loop
        parent := probe.sample_row(fk.parent_table, depth + 1);
        for i in 1 .. cardinality(fk.conkey) loop
            v := v || jsonb_build_object(
                     (select attname from pg_attribute where attrelid = t and attnum = fk.conkey[i]),
                     parent -> (select attname::text from pg_attribute where attrelid = fk.parent_table and attnum = fk.confkey[i]));
        end loop;
    end loop;
    for a in select x.attname::text as name, format_type(x.atttypid, null) as typ, x.attndims
               from pg_attribute x
              where x.attrelid = t and x.attnum > 0 and not x.attisdropped and x.attnotnull
                and x.attidentity = '' and x.attgenerated = '' and not x.atthasdef loop
        continue when v ? a.name;
        v := v || jsonb_build_object(a.name, case
                 when a.attndims > 0 or a.typ like '%[]' then '[]'::jsonb
                 when a.typ = 'uuid' then to_jsonb(gen_random_uuid())
                 when a.typ in ('smallint', 'integer', 'bigint', 'numeric', 'real', 'double precision') then to_jsonb(1)
                 when a.typ = 'boolean' then 'false'::jsonb
                 when a.typ in ('json', 'jsonb') then '{}'::jsonb
                 when a.typ like 'timestamp%' or a.typ = 'date' then to_jsonb(now())
                 else to_jsonb('probe-' || gen_random_uuid()) end);
    end loop;
    return v;
end
$f$;

create or replace function probe.write(t regclass, v jsonb) returns jsonb
language plpgsql as $f$
declare
    cols text := (select string_agg(quote_ident(k), ', ') from jsonb_object_keys(v) k);
    r jsonb;
begin
    execute format('insert into %1$s as x %2$s returning jsonb_build_object(''at'', x.ctid::text, ''row'', to_jsonb(x))', t,
                   case when cols is null then 'default values'
                        else format('(%1$s) select %1$s from jsonb_populate_record(null::%2$s, $1)', cols, t) end)
        using v into r;
    return r;
end
$f$;

create or replace function probe.change(t regclass, at text, v jsonb) returns jsonb
language plpgsql as $f$
declare
    cols text := (select string_agg(quote_ident(k), ', ') from jsonb_object_keys(v) k);
    r jsonb;
begin
    execute format('update %1$s as x set (%2$s) = (select %2$s from jsonb_populate_record(null::%1$s, $1)) where x.ctid = $2::tid '
                   'returning jsonb_build_object(''at'', x.ctid::text, ''row'', to_jsonb(x))',
                   t, cols)
        using v, at into r;
    return r;
end
$f$;
grant execute on all functions in schema probe to anon, authenticated;
)SQL";

// The tables anon or authenticated may insert into or update, and which of the two: a table
// privilege for the role and, where row security is on, a policy that lets the role do it.
const char* const kClientWrittenTables = R"SQL(
with allowed as (
    select n.nspname, c.relname, w.cmd,
           exists (select 1 from (values ('anon'::name), ('authenticated'::name)) r(role)
                    where has_table_privilege(r.role, c.oid, w.cmd)
                      and (not c.relrowsecurity
                           or exists (select 1 from pg_policies p
                                       where p.schemaname = n.nspname and p.tablename = c.relname
                                         and p.cmd in (w.cmd, 'ALL')
                                         and (r.role = any (p.roles) or 'public' = any (p.roles))))) as ok
      from pg_class c join pg_namespace n on n.oid = c.relnamespace, (values ('INSERT'), ('UPDATE')) w(cmd)
     where c.relkind in ('r', 'p') and n.nspname not in ('pg_catalog', 'information_schema', 'probe'))
select format('%I.%I', nspname, relname), bool_or(ok) filter (where cmd = 'INSERT'), bool_or(ok) filter (where cmd = 'UPDATE')
  from allowed group by nspname, relname having bool_or(ok)
 order by 1
)SQL";

}  // namespace

class TestClientWrittenColumns : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void serverTimesAndCountsHoldOnEveryClientWrittenTable();

private:
    // The statement's single value as text; none when it fails (its SQLSTATE in `state`).
    std::optional<QString> value(const QString& sql, const QVariantList& binds = {}, QString* state = nullptr);
    bool run(const QString& sql, const QVariantList& binds = {}) { return value(sql, binds).has_value(); }
    // The faults of one table's writes: a client's insert when `inserts`, its update when `updates`.
    QStringList faultsOf(const QString& table, bool inserts, bool updates);

    PgCluster m_cluster;
    QSqlDatabase m_db;
};

std::optional<QString> TestClientWrittenColumns::value(const QString& sql, const QVariantList& binds, QString* state) {
    QSqlQuery q(m_db);
    bool ok = false;
    if (binds.isEmpty()) {
        ok = q.exec(sql);
    } else {
        q.prepare(sql);
        for (const QVariant& b : binds) q.addBindValue(b);
        ok = q.exec();
    }
    if (!ok) {
        if (state) *state = q.lastError().nativeErrorCode();
        else qWarning("%s: %s", qPrintable(sql.left(200)), qPrintable(q.lastError().text()));
        return std::nullopt;
    }
    return q.next() ? q.value(0).toString() : QString();
}

void TestClientWrittenColumns::initTestCase() {
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.error()));
    m_db = m_cluster.connect(PgCluster::Login::Superuser);
    QVERIFY(m_db.isOpen());
    QVERIFY(run(QString::fromUtf8(kClientProbeFunctions)));
    // The writer is an owner, so that no rule about who may queue or publish what stands in the way.
    QVERIFY(run(QStringLiteral("insert into auth.users (id, email, raw_app_meta_data) values (?::uuid, 'writer@example.test', "
                               "'{\"provider\": \"email\", \"role\": \"owner\"}')"),
                {kClientWriterId}));
}

void TestClientWrittenColumns::cleanupTestCase() {
    m_db = QSqlDatabase();
    m_cluster.stop();
}

QStringList TestClientWrittenColumns::faultsOf(const QString& table, bool inserts, bool updates) {
    const QString columns = value(QStringLiteral("select string_agg(attname || ':' || format_type(atttypid, null), ',') from pg_attribute "
                                                 "where attrelid = ?::regclass and attnum > 0 and not attisdropped"),
                                  {table})
                                .value_or(QString());
    QStringList times;
    QStringList counts;
    for (const QString& column : columns.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = column.section(QLatin1Char(':'), 0, 0);
        const QString type = column.section(QLatin1Char(':'), 1);
        if ((name == QLatin1String("created_at") || name == QLatin1String("updated_at")) && type.startsWith(QLatin1String("timestamp")))
            times << name;
        const bool number = QStringList{QStringLiteral("smallint"), QStringLiteral("integer"), QStringLiteral("bigint"), QStringLiteral("numeric"),
                                        QStringLiteral("real"), QStringLiteral("double precision")}
                                .contains(type);
        if (number && (name == QLatin1String("count") || name.endsWith(QLatin1String("_count")))) counts << name;
    }
    if (times.isEmpty() && counts.isEmpty()) return {};

    const auto fault = [&](const QString& what) { return QStringList{table + QStringLiteral(": ") + what}; };
    const auto stamp = [&](const char* when) {
        Json o = Json::object();
        for (const QString& t : times) o[t.toStdString()] = when;
        return o;
    };
    const auto asClient = [&] {
        return run(QStringLiteral("set local role authenticated")) &&
               run(QStringLiteral("select set_config('request.jwt.claims', ?, true)"),
                   {QStringLiteral(R"({"sub":"%1","role":"authenticated","app_metadata":{"role":"owner"}})").arg(kClientWriterId)});
    };
    const auto merged = [](Json a, const Json& b) {
        for (const auto& [k, v] : b.items()) a[k] = v;
        return QString::fromUtf8(json::dump(a));
    };

    // A row of the table is made from sample values by the superuser's hand, then written again
    // by the client: whatever was there before is cleared first where it can be.
    run(QStringLiteral("savepoint cleared"));
    if (!run(QStringLiteral("delete from %1").arg(table))) run(QStringLiteral("rollback to savepoint cleared"));
    const auto sample = value(QStringLiteral("select probe.sample_values(?::regclass)::text"), {table});
    if (!sample) return fault(QStringLiteral("no sample row can be made"));
    const Json values = json::parse(sample->toUtf8());
    if (!run(QStringLiteral("alter table %1 disable row level security").arg(table))) return fault(QStringLiteral("cannot set the policies aside"));
    const QString now = value(QStringLiteral("select to_jsonb(now()) #>> '{}'")).value_or(QString());
    const QString past = value(QStringLiteral("select to_jsonb('2001-01-01T00:00:00Z'::timestamptz) #>> '{}'")).value_or(QString());
    const Json future = stamp("2099-01-01T00:00:00Z");

    QStringList faults;
    // The row is the client's insert where it may insert, the superuser's otherwise.
    if (inserts && !asClient()) return fault(QStringLiteral("cannot act as a client"));
    QString state;
    const auto written = value(QStringLiteral("select probe.write(?::regclass, ?::jsonb)::text"), {table, merged(values, future)}, &state);
    if (!written) return fault(QStringLiteral("a client's insert fails (%1)").arg(state));
    const Json inserted = json::parse(written->toUtf8());
    if (inserts)
        for (const QString& t : times)
            if (json::text(json::at(json::at(inserted, "row"), t.toStdString())) != std::optional(now))
                faults << table + QStringLiteral(": an insert keeps the client's ") + t;
    if (!inserts && !asClient()) return fault(QStringLiteral("cannot act as a client"));

    // An update: the stored creation time stays, the update time is the server's.
    QString at = json::text(json::at(inserted, "at")).value_or(QString());
    if (updates && !times.isEmpty()) {
        const auto aged = run(QStringLiteral("reset role")) ? value(QStringLiteral("select probe.change(?::regclass, ?, ?::jsonb)::text"),
                                                                    {table, at, QString::fromUtf8(json::dump(stamp("2001-01-01T00:00:00Z")))})
                                                            : std::nullopt;
        if (!aged || !asClient()) return faults + fault(QStringLiteral("cannot age the row"));
        at = json::text(json::at(json::parse(aged->toUtf8()), "at")).value_or(QString());
        const auto changed = value(QStringLiteral("select probe.change(?::regclass, ?, ?::jsonb)::text"), {table, at, QString::fromUtf8(json::dump(future))}, &state);
        if (!changed) return faults + fault(QStringLiteral("a client's update fails (%1)").arg(state));
        const Json row = json::at(json::parse(changed->toUtf8()), "row");
        at = json::text(json::at(json::parse(changed->toUtf8()), "at")).value_or(QString());
        if (times.contains(QStringLiteral("created_at")) && json::text(json::at(row, "created_at")) != std::optional(past))
            faults << table + QStringLiteral(": an update changes created_at");
        if (times.contains(QStringLiteral("updated_at")) && json::text(json::at(row, "updated_at")) != std::optional(now))
            faults << table + QStringLiteral(": an update keeps the client's updated_at");
    }

    // A count below 0, inserted or updated, is never stored: the table's own check refuses it, or
    // the server writes the count itself.
    const auto storesNegative = [&](const std::optional<QString>& answer, const QString& count) {
        if (!answer) return state != QLatin1String("23514");
        const auto stored = json::integer(json::at(json::at(json::parse(answer->toUtf8()), "row"), count.toStdString()));
        return !stored || *stored < 0;
    };
    for (const QString& count : counts) {
        const Json negative{{count.toStdString(), -1}};
        run(QStringLiteral("savepoint negative"));
        state.clear();
        if (inserts && storesNegative(value(QStringLiteral("select probe.write(?::regclass, ?::jsonb)::text"), {table, merged(values, negative)}, &state), count))
            faults << table + QStringLiteral(": an insert of %1 -1 is not refused (%2)").arg(count, state);
        run(QStringLiteral("rollback to savepoint negative"));
        state.clear();
        if (updates && storesNegative(value(QStringLiteral("select probe.change(?::regclass, ?, ?::jsonb)::text"), {table, at, QString::fromUtf8(json::dump(negative))}, &state), count))
            faults << table + QStringLiteral(": an update of %1 to -1 is not refused (%2)").arg(count, state);
        run(QStringLiteral("rollback to savepoint negative"));
    }
    return faults;
}

void TestClientWrittenColumns::serverTimesAndCountsHoldOnEveryClientWrittenTable() {
    QSqlQuery list(m_db);
    QVERIFY(list.exec(QString::fromUtf8(kClientWrittenTables)));
    struct Written {
        QString table;
        bool inserts = false;
        bool updates = false;
    };
    QList<Written> tables;
    QStringList names;
    while (list.next()) {
        tables.append({list.value(0).toString(), list.value(1).toBool(), list.value(2).toBool()});
        names << tables.last().table;
    }
    list.finish();
    // The walk finds what the application writes; an empty or partial list would prove nothing.
    for (const char* known : {"public.decks", "public.category_domains", "public.generation_jobs", "storage.objects"})
        QVERIFY2(names.contains(QLatin1String(known)), known);

    QStringList faults;
    for (const Written& w : std::as_const(tables)) {
        QVERIFY(run(QStringLiteral("begin")));
        faults << faultsOf(w.table, w.inserts, w.updates);
        QVERIFY(run(QStringLiteral("rollback")));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

TIVORN_TEST_GUILESS_MAIN(TestClientWrittenColumns)
#include "test_client_written_columns.moc"
