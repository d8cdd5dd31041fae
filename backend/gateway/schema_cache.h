#pragma once
// What the gateway knows of the exposed schema ("public"): tables and views with their columns and
// keys, foreign keys (for embedding) and functions (for rpc). Every identifier a request names is
// checked against this before it is quoted into SQL.

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class PgConnection;
struct PgError;

struct ColumnInfo {
    QString name;
    QString type;
    // The SQL text of the column's default as the catalogue gives it (an identity column's next
    // value, a domain's default); empty when it has none or is generated.
    QString defaultValue{};
};

struct TableInfo {
    QString name;
    bool isView = false;
    QList<ColumnInfo> columns;
    QStringList primaryKey;
    QList<QStringList> uniqueKeys;  // includes the primary key

    const ColumnInfo* column(const QString& name) const;
};

struct ForeignKey {
    QString name;
    QString table;
    QStringList columns;
    QString refTable;
    QStringList refColumns;
};

struct FunctionArg {
    QString name;
    QString type;
    bool hasDefault = false;
};

struct FunctionInfo {
    QString name;
    QList<FunctionArg> args;  // input arguments in order
    bool returnsSet = false;
    bool returnsComposite = false;
    bool returnsVoid = false;
    bool isVolatile = true;      // may write: never run for a GET
    QString resultTable{};       // the exposed table whose row type it returns, if any
    QList<ColumnInfo> resultColumns{};  // the columns of a composite result (row type or OUT/TABLE columns)
};

struct SchemaSnapshot {
    QString schema = QStringLiteral("public");
    QHash<QString, TableInfo> tables;
    QList<ForeignKey> foreignKeys;
    QHash<QString, QList<FunctionInfo>> functions;

    const TableInfo* table(const QString& name) const;
};

class SchemaCache {
public:
    // Reads the catalogue through `conn`; on failure keeps the previous snapshot and returns false.
    bool reload(PgConnection& conn, PgError* error);
    std::shared_ptr<const SchemaSnapshot> snapshot() const;
    // Reloads when the last load is older than `minAgeMs` (a miss may mean the schema changed).
    bool reloadIfOlderThan(PgConnection& conn, qint64 minAgeMs);

    // Builds a snapshot from the JSON text the catalogue query answers (exposed for tests).
    static std::optional<SchemaSnapshot> fromCatalogJson(const QByteArray& text);
    static const char* catalogQuery();

private:
    mutable QMutex m_mutex;
    std::shared_ptr<const SchemaSnapshot> m_snapshot = std::make_shared<SchemaSnapshot>();
    qint64 m_loadedAtMs = 0;
};
