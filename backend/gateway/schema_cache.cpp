/*
 * Reads the database's catalogue into an in-memory picture of the public schema and hands it out
 * to readers. One SQL statement returns tables, foreign keys and functions as a single JSON text,
 * which is parsed into a SchemaSnapshot and then published through a shared pointer. A published
 * snapshot is const: a reload replaces it whole, so a reader keeps the one it took for as long as
 * it holds the pointer. The mutex guards the pointer and the load time, not the query or the
 * parsing.
 */
#include "schema_cache.h"

#include "pg_connection.h"
#include "platform/clock.h"
#include "platform/json.h"


// A linear, case-sensitive search. The pointer refers to an element of `columns`, so it lasts only
// as long as this TableInfo stays alive and unchanged.
const ColumnInfo* TableInfo::column(const QString& n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

// The result points into the snapshot's own map, so the caller must hold the snapshot's shared_ptr
// while using it.
const TableInfo* SchemaSnapshot::table(const QString& n) const {
    const auto it = tables.constFind(n);
    return it == tables.cend() ? nullptr : &it.value();
}

// Foreign keys are listed only when both ends are in public. json_agg over no rows gives NULL,
// hence the coalesce to '[]' around the three top-level lists; a table without a primary key still
// gets a null `pk`. A column's default falls back to its type's default, is null for a generated
// column, and is a nextval call for an identity column. Partial and expression indexes are left
// out of `unique`, since they don't make plain columns unique across the whole table. Functions
// exclude aggregates, window functions and procedures.
const char* SchemaCache::catalogQuery() {
    return R"SQL(
WITH rels AS (
  SELECT c.oid, c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p', 'f')
)
SELECT json_build_object(
 'tables', coalesce((SELECT json_agg(json_build_object(
    'name', r.relname,
    'view', r.relkind IN ('v', 'm'),
    'columns', (SELECT json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod),
                  'default', CASE WHEN a.attgenerated <> '' THEN NULL
                                  WHEN a.attidentity <> '' THEN
                                    format('nextval(%L::regclass)', pg_get_serial_sequence(format('public.%I', r.relname), a.attname))
                                  ELSE coalesce(pg_get_expr(d.adbin, d.adrelid), pg_get_expr(ty.typdefaultbin, 0)) END) ORDER BY a.attnum)
                FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
                LEFT JOIN pg_type ty ON ty.oid = a.atttypid
                WHERE a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped),
    'pk', (SELECT json_agg(a.attname ORDER BY k.ord) FROM pg_constraint con
             CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY k(attnum, ord)
             JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum
           WHERE con.conrelid = r.oid AND con.contype = 'p'),
    'unique', (SELECT json_agg(u.cols) FROM (
                 SELECT (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(attnum, ord)
                           JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum) AS cols
                 FROM pg_index i WHERE i.indrelid = r.oid AND i.indisunique AND i.indpred IS NULL AND i.indexprs IS NULL) u)
  )) FROM rels r), '[]'::json),
 'fks', coalesce((SELECT json_agg(json_build_object(
    'name', con.conname, 'table', cl.relname, 'ref_table', rc.relname,
    'columns', (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.conkey) WITH ORDINALITY k(attnum, ord)
                JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum),
    'ref_columns', (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.confkey) WITH ORDINALITY k(attnum, ord)
                JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.attnum)))
  FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace
  JOIN pg_class rc ON rc.oid = con.confrelid JOIN pg_namespace rn ON rn.oid = rc.relnamespace
  WHERE con.contype = 'f' AND n.nspname = 'public' AND rn.nspname = 'public'), '[]'::json),
 'functions', coalesce((SELECT json_agg(json_build_object(
    'name', p.proname, 'retset', p.proretset, 'rettype', format_type(p.prorettype, NULL),
    'composite', t.typtype = 'c' OR p.prorettype = 'record'::regtype,
    'volatile', p.provolatile = 'v',
    'ndefaults', p.pronargdefaults,
    'rettable', (SELECT rc.relname FROM pg_class rc JOIN pg_namespace rn ON rn.oid = rc.relnamespace
                 WHERE rc.oid = t.typrelid AND rn.nspname = 'public'),
    'outs', CASE WHEN p.proargmodes IS NOT NULL AND (p.prorettype = 'record'::regtype OR 't' = ANY (p.proargmodes)) THEN
              (SELECT json_agg(json_build_object('name', p.proargnames[k.i], 'type', format_type(k.t, NULL)) ORDER BY k.i)
               FROM unnest(p.proallargtypes) WITH ORDINALITY k(t, i) WHERE p.proargmodes[k.i] IN ('o', 'b', 't'))
            WHEN t.typrelid <> 0 THEN
              (SELECT json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod)) ORDER BY a.attnum)
               FROM pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped)
            END,
    'args', coalesce((SELECT json_agg(json_build_object('name', coalesce(p.proargnames[k.i], ''), 'type', format_type(k.t, NULL)) ORDER BY k.i)
              FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) WITH ORDINALITY k(t, i)
              WHERE p.proargmodes IS NULL OR p.proargmodes[k.i] IN ('i', 'b', 'v')), '[]'::json)))
  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type t ON t.oid = p.prorettype
  WHERE n.nspname = 'public' AND p.prokind = 'f'), '[]'::json)
)::text
)SQL";
}

// Anything but an array gives an empty list, which is how a null `pk` becomes "no primary key".
// Elements that aren't strings are dropped.
static QStringList stringList(const Json& v) {
    QStringList out;
    if (v.is_array())
        for (const auto& s : v)
            if (s.is_string()) out.append(QString::fromStdString(s.get<std::string>()));
    return out;
}

// A JSON null gives a null QString, so a column without a default can be told from one that has an
// expression.
static QString str(const Json& v, const char* key) {
    const Json& x = json::at(v, key);
    return x.is_string() ? QString::fromStdString(x.get<std::string>()) : QString();
}

// Only a root that isn't an object is refused; inside it, a missing flag or a value of the wrong
// type falls back to a default.
std::optional<SchemaSnapshot> SchemaCache::fromCatalogJson(const QByteArray& text) {
    const Json root = json::parse(text);
    if (!root.is_object()) return std::nullopt;
    SchemaSnapshot s;
    for (const auto& t : json::at(root, "tables")) {
        TableInfo info;
        info.name = str(t, "name");
        info.isView = json::at(t, "view").is_boolean() && json::at(t, "view").get<bool>();
        for (const auto& c : json::at(t, "columns")) info.columns.append({str(c, "name"), str(c, "type"), str(c, "default")});
        info.primaryKey = stringList(json::at(t, "pk"));
        for (const auto& u : json::at(t, "unique")) info.uniqueKeys.append(stringList(u));
        s.tables.insert(info.name, info);
    }
    for (const auto& f : json::at(root, "fks"))
        s.foreignKeys.append({str(f, "name"), str(f, "table"), stringList(json::at(f, "columns")), str(f, "ref_table"),
                              stringList(json::at(f, "ref_columns"))});
    for (const auto& f : json::at(root, "functions")) {
        FunctionInfo fn;
        fn.name = str(f, "name");
        fn.returnsSet = json::at(f, "retset").is_boolean() && json::at(f, "retset").get<bool>();
        fn.returnsComposite = json::at(f, "composite").is_boolean() && json::at(f, "composite").get<bool>();
        fn.returnsVoid = str(f, "rettype") == QLatin1String("void");
        // Unlike the other flags, this one falls back to true: a function counts as volatile
        // unless the catalogue says otherwise.
        fn.isVolatile = !json::at(f, "volatile").is_boolean() || json::at(f, "volatile").get<bool>();
        fn.resultTable = str(f, "rettable");
        for (const auto& c : json::at(f, "outs")) fn.resultColumns.append({str(c, "name"), str(c, "type")});
        for (const auto& a : json::at(f, "args")) fn.args.append({str(a, "name"), str(a, "type"), false});
        const qint64 defaults = json::integer(json::at(f, "ndefaults")).value_or(0);
        // PostgreSQL allows defaults only on the trailing input arguments, so a count is enough to
        // find them. With 3 arguments and 2 defaults, i runs over 1 and 2, marking the second and
        // third. The check on i covers a count larger than the argument list.
        for (qsizetype i = fn.args.size() - defaults; i < fn.args.size(); ++i)
            if (i >= 0) fn.args[i].hasDefault = true;
        // Overloads share a name, so each name holds a list of signatures.
        s.functions[fn.name].append(fn);
    }
    return s;
}

// On failure the previous snapshot stays in place; `error` may be null.
bool SchemaCache::reload(PgConnection& conn, PgError* error) {
    const PgResult r = conn.exec(catalogQuery());
    if (!r.ok) {
        if (error) *error = r.error;
        return false;
    }
    auto snapshot = fromCatalogJson(r.scalar().value_or(QByteArray()));
    if (!snapshot) {
        if (error) error->message = QStringLiteral("catalogue query answered no readable JSON");
        return false;
    }
    // Locked only now, so readers aren't held up by the query or the parsing.
    QMutexLocker lock(&m_mutex);
    m_snapshot = std::make_shared<const SchemaSnapshot>(std::move(*snapshot));
    m_loadedAtMs = Clock::system().monotonicMs();
    return true;
}

std::shared_ptr<const SchemaSnapshot> SchemaCache::snapshot() const {
    QMutexLocker lock(&m_mutex);
    return m_snapshot;
}

// True only when a new snapshot was published; false means either that the last load or attempt is
// too recent or that the reload failed.
bool SchemaCache::reloadIfOlderThan(PgConnection& conn, qint64 minAgeMs) {
    {
        // This scope ends before reload(), which locks the same mutex itself.
        QMutexLocker lock(&m_mutex);
        if (Clock::system().monotonicMs() - m_loadedAtMs < minAgeMs) return false;
        // Stamped before the query, so a failed attempt also starts a new waiting period. With
        // minAgeMs 5000 and a stamp of 10000, a call at 14000 is turned away; one at 16000 goes
        // ahead, and another thread at 16001 sees an age of 1 and returns.
        m_loadedAtMs = Clock::system().monotonicMs();  // one reload at a time is enough
    }
    return reload(conn, nullptr);
}
