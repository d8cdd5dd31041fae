/*
 * Keeps the entries in a list in order of use and maps each key to its list node, so reads,
 * replacements and evictions need no search through the list.
 */
#include "services/bytes_lru.h"

std::optional<QByteArray> BytesLru::value(const QString& key) {
    const auto it = m_index.constFind(key);
    if (it == m_index.constEnd()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator held in m_index stays valid.
    m_entries.splice(m_entries.begin(), m_entries, *it);
    return m_entries.front().second;
}

void BytesLru::insert(const QString& key, const QByteArray& bytes) {
    remove(key);
    const qint64 size = bytes.size();
    // The old entry is already gone here, so an oversized replacement leaves the key absent.
    if (size > m_budget) return;
    m_entries.emplace_front(key, bytes);
    m_index.insert(key, m_entries.begin());
    m_total += size;
    while (m_total > m_budget && !m_entries.empty()) {
        const auto& last = m_entries.back();
        m_total -= last.second.size();
        m_index.remove(last.first);
        m_entries.pop_back();
    }
}

void BytesLru::remove(const QString& key) {
    const auto it = m_index.find(key);
    if (it == m_index.end()) return;
    m_total -= (*it)->second.size();
    m_entries.erase(*it);
    m_index.erase(it);
}

void BytesLru::clear() {
    m_entries.clear();
    m_index.clear();
    m_total = 0;
}
