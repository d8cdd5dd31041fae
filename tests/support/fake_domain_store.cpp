/*
 * Logs an operation's arguments first, then throws the scripted error for that kind of call or
 * carries on. Inserts and updates change the same `rows` that selects search, so later calls see
 * what earlier writes left, while procedure calls read only the canned reply. A failing write is
 * logged but changes no row.
 */
#include "fake_domain_store.h"

#include <stdexcept>

QList<FakeDomainStore::Call> FakeDomainStore::callsOf(const QString& operation) const {
    QList<Call> matching;
    for (const Call& call : calls) {
        if (call.operation == operation) {
            matching.append(call);
        }
    }
    return matching;
}

void FakeDomainStore::record(const QString& operation, const QString& target, const Json& payload,
                             const QString& column, const Json& value) {
    Call call;
    call.operation = operation;
    call.target = target;
    call.payload = payload;
    call.column = column;
    call.value = value;
    calls.append(call);
}

void FakeDomainStore::recordSelect(const QString& table, const QString& columns, const Filters& filters) {
    Call call;
    call.operation = QStringLiteral("select");
    call.target = table;
    call.columns = columns;
    call.filters = filters;
    calls.append(call);
}

QCoro::Task<Json> FakeDomainStore::callProcedure(QString procedure, Json arguments) {
    record(QStringLiteral("rpc"), procedure, arguments);
    if (matchError) {
        throw std::runtime_error(matchError->toStdString());
    }
    co_return matchReply;
}

QCoro::Task<std::optional<Json>> FakeDomainStore::selectAtMostOne(QString table, QString columns, Filters filters) {
    recordSelect(table, columns, filters);
    if (selectError) {
        throw std::runtime_error(selectError->toStdString());
    }
    std::optional<Json> found;
    for (const Json& row : rows) {
        bool matches = true;
        for (const auto& [column, value] : filters) {
            if (json::text(json::at(row, column.toStdString())) != value) {
                matches = false;
                break;
            }
        }
        if (!matches) {
            continue;
        }
        // A second match throws even when both rows are equal; no match leaves `found` empty,
        // which is no error.
        if (found) {
            throw std::runtime_error("JSON object requested, multiple (or no) rows returned");
        }
        found = row;
    }
    co_return found;
}

QCoro::Task<> FakeDomainStore::insertRow(QString table, Json row) {
    record(QStringLiteral("insert"), table, row);
    if (writeError) {
        throw std::runtime_error(writeError->toStdString());
    }
    Json stored = Json::object();
    stored["id"] = m_nextId++;
    // The row's own values go in last, so an "id" it brings replaces the generated one, though
    // that number is used up: inserting no id, id 7 and no id stores 1, 7 and 3.
    stored.update(row);
    rows.append(stored);
    co_return;
}

QCoro::Task<> FakeDomainStore::updateRows(QString table, Json values, QString column, Json value) {
    record(QStringLiteral("update"), table, values, column, value);
    if (writeError) {
        throw std::runtime_error(writeError->toStdString());
    }
    for (Json& row : rows) {
        // Compares JSON values, type included, where the select compares text: the number 1 does
        // not match the string "1".
        if (json::at(row, column.toStdString()) == value) {
            row.update(values);
        }
    }
    co_return;
}
