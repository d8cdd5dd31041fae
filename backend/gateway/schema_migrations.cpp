/*
 * Compares the migration names compiled into the program with the rows of
 * backend_schema.migrations and words the result for an operator. describe() does not look at
 * `read`, so its caller must: a failed query gives an empty text, just like a database that lacks
 * nothing.
 */
#include "schema_migrations.h"

#include <QSet>

namespace schema_migrations {

const QStringList& built() {
    static const QStringList names = [] {
        QStringList list{
#include "built_migrations.inc"
        };
        // check() keeps this order in `missing`, and describe() names the front of that list as
        // the migration needed first.
        list.sort();
        return list;
    }();
    return names;
}

Check check(PgConnection& conn) {
    Check c;
    // to_regclass answers NULL for an absent table, where a SELECT from it would fail like any
    // other error.
    const PgResult exists = conn.exec("SELECT to_regclass('backend_schema.migrations') IS NOT NULL");
    if (!exists.ok) {
        c.error = exists.error;
        return c;
    }
    if (exists.scalar() != QByteArray("t")) {
        c.read = true;
        c.noRecord = true;
        c.missing = built();
        return c;
    }
    const PgResult rows = conn.exec("SELECT name FROM backend_schema.migrations");
    if (!rows.ok) {
        c.error = rows.error;
        return c;
    }
    c.read = true;
    QSet<QString> recorded;
    for (const auto& row : rows.rows)
        if (!row.empty() && row[0]) recorded.insert(QString::fromUtf8(*row[0]));
    for (const QString& name : built())
        if (!recorded.contains(name)) c.missing.append(name);
    return c;
}

QString describe(const Check& c) {
    const QString command = QStringLiteral("backend/scripts/local-backend migrate --database CONNINFO (docs/backend.md, \"On a database you run\")");
    if (c.noRecord)
        return QStringLiteral("the database has no record of its migrations (backend_schema.migrations): its schema is older than this build "
                              "or was not made by it; upgrade it with %1")
            .arg(command);
    if (c.missing.isEmpty()) return {};
    // With three missing, the first is named and " and 2 after it" follows.
    const QString more = c.missing.size() > 1 ? QStringLiteral(" and %1 after it").arg(c.missing.size() - 1) : QString();
    return QStringLiteral("the database's schema is older than this build: it needs the migration %1%2; upgrade it with %3")
        .arg(c.missing.front(), more, command);
}

}  // namespace schema_migrations
