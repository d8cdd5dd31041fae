#pragma once
// Bytes by key, bounded by their total size: past the budget the least recently used entries go.
// A read counts as a use. An entry larger than the whole budget is not kept. The sizes counted
// are the arrays' own; arrays that share their data (QByteArray is implicitly shared) count once
// per entry, so a cache holds at most its budget whatever else holds the same data.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <list>
#include <optional>
#include <utility>

class BytesLru {
public:
    explicit BytesLru(qint64 budget) : m_budget(budget) {}

    // The bytes under `key`, now the most recently used; none when absent.
    std::optional<QByteArray> value(const QString& key);
    bool contains(const QString& key) const { return m_index.contains(key); }
    // Keeps `bytes` under `key` (replacing what was there) as the most recently used, then drops
    // the least recently used entries until the total fits the budget.
    void insert(const QString& key, const QByteArray& bytes);
    void remove(const QString& key);
    void clear();

    qint64 totalBytes() const { return m_total; }
    qint64 budget() const { return m_budget; }
    int size() const { return int(m_index.size()); }

private:
    using Entries = std::list<std::pair<QString, QByteArray>>;
    Entries m_entries;  // most recently used first
    QHash<QString, Entries::iterator> m_index;
    qint64 m_total = 0;
    qint64 m_budget;
};
