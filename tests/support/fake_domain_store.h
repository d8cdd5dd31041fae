#pragma once
// An in-memory stand-in for the backend's category domains table and its match procedure. Tests
// script the procedure's answer and the table's rows, and read back every call the resolver made.

#include "platform/json.h"
#include "services/category_domain_store.h"

#include <QList>
#include <QString>

#include <optional>

class FakeDomainStore final : public CategoryDomainStore {
public:
    struct Call {
        QString operation;  // "rpc", "select", "insert", "update"
        QString target;     // the procedure or the table
        QString columns;    // select only
        Filters filters;    // select only
        Json payload;       // rpc arguments, inserted row or updated values
        QString column;     // update only
        Json value;         // update only
    };

    // The match procedure answers this (an empty list by default).
    Json matchReply = Json::array();
    // When set, the corresponding call throws this text.
    std::optional<QString> matchError;
    std::optional<QString> selectError;
    std::optional<QString> writeError;

    // The table's rows; select answers the one matching row (throws when several match), insert
    // appends and update sets values on the rows it names, so a sequence of resolutions builds up.
    QList<Json> rows;

    QList<Call> calls;
    QList<Call> callsOf(const QString& operation) const;

    QCoro::Task<Json> callProcedure(QString procedure, Json arguments) override;
    QCoro::Task<std::optional<Json>> selectAtMostOne(QString table, QString columns, Filters filters) override;
    QCoro::Task<> insertRow(QString table, Json row) override;
    QCoro::Task<> updateRows(QString table, Json values, QString column, Json value) override;

private:
    // Calls are recorded outside the coroutine bodies (GCC 12 mishandles braced temporaries there).
    void record(const QString& operation, const QString& target, const Json& payload, const QString& column = {},
                const Json& value = {});
    void recordSelect(const QString& table, const QString& columns, const Filters& filters);

    int m_nextId = 1;
};
