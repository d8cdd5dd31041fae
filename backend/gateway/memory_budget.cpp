/*
 * Keeps byte counts per address and overall under one mutex, while each HeldBytes remembers its
 * own share and passes on only changes. Forced charges skip the limits, so the counts can exceed
 * them, and take then refuses until enough is given back.
 */
#include "memory_budget.h"

MemoryBudget::Take MemoryBudget::take(const QString& address, qint64 bytes) {
    if (bytes > m_total || bytes > m_perAddress) return Take::Never;
    std::lock_guard lock(m_mutex);
    qint64& mine = m_byAddress[address];
    if (m_held + bytes > m_total || mine + bytes > m_perAddress) {
        // The lookup above inserted a zero entry for a new address; removing it keeps refused
        // addresses from piling up.
        if (mine == 0) m_byAddress.remove(address);
        return Take::NotNow;
    }
    mine += bytes;
    m_held += bytes;
    return Take::Taken;
}

void MemoryBudget::force(const QString& address, qint64 bytes) {
    std::lock_guard lock(m_mutex);
    m_byAddress[address] += bytes;
    m_held += bytes;
}

// Callers must return no more than they charged, since the overall count drops by the full amount.
void MemoryBudget::give(const QString& address, qint64 bytes) {
    std::lock_guard lock(m_mutex);
    const auto it = m_byAddress.find(address);
    if (it == m_byAddress.end()) return;
    *it -= bytes;
    m_held -= bytes;
    if (*it <= 0) m_byAddress.erase(it);
}

qint64 MemoryBudget::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

qint64 MemoryBudget::heldBy(const QString& address) const {
    std::lock_guard lock(m_mutex);
    return m_byAddress.value(address);
}

// With a per-address limit of 100 and 60 held, growing by 50 gives Never, where take alone would
// say NotNow.
MemoryBudget::Take HeldBytes::grow(qint64 bytes) {
    if (bytes <= 0) return MemoryBudget::Take::Taken;
    // A holder that would pass a budget by itself never fits, whatever the others give back.
    if (m_bytes + bytes > m_budget->total() || m_bytes + bytes > m_budget->perAddress()) return MemoryBudget::Take::Never;
    const MemoryBudget::Take taken = m_budget->take(m_address, bytes);
    if (taken == MemoryBudget::Take::Taken) m_bytes += bytes;
    return taken;
}

void HeldBytes::set(qint64 bytes) {
    if (bytes > m_bytes) m_budget->force(m_address, bytes - m_bytes);
    else if (bytes < m_bytes) m_budget->give(m_address, m_bytes - bytes);
    m_bytes = bytes;
}
