#pragma once
// The migrations of backend/schema/migrations this build has, and what a database's own record of
// them (backend_schema.migrations) says it lacks. A gateway refuses a database whose schema is
// older than its build, naming the first migration missing, rather than failing on it later.

#include "pg_connection.h"

#include <QString>
#include <QStringList>

namespace schema_migrations {

// This build's migrations, by file name, in name order.
const QStringList& built();

struct Check {
    // The record could be read (false: the database could not be asked; `error` says why).
    bool read = false;
    PgError error;
    // The database has no record of its migrations at all (made before the record existed, or
    // not made by the backend's schema).
    bool noRecord = false;
    // This build's migrations that the record lacks, in name order.
    QStringList missing;
};
Check check(PgConnection& conn);

// What an operator is told about a database the check found behind: which migration it needs,
// and the command that applies it.
QString describe(const Check& check);

}  // namespace schema_migrations
