#pragma once
// What the HTTP transport holds for its clients, charged against one budget per client address and
// one for all of them: a request body while it arrives and until its request is answered, what
// parsing that body builds, and an answer while it waits unsent in its socket. A holder charges
// before it keeps and gives back when it lets go (or ends).

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

class MemoryBudget {
public:
    MemoryBudget(qint64 total, qint64 perAddress) : m_total(total), m_perAddress(perAddress) {}

    enum class Take {
        Taken,
        NotNow,  // past a budget while others hold their part: it may fit later
        Never,   // larger than a budget by itself
    };
    // Charges `bytes` to `address` when they fit both budgets; nothing otherwise.
    Take take(const QString& address, qint64 bytes);
    // Charges `bytes` whatever the budgets hold (what is already in memory, such as a built answer).
    void force(const QString& address, qint64 bytes);
    void give(const QString& address, qint64 bytes);

    qint64 held() const;
    qint64 heldBy(const QString& address) const;
    qint64 total() const { return m_total; }
    qint64 perAddress() const { return m_perAddress; }

private:
    const qint64 m_total;
    const qint64 m_perAddress;
    mutable std::mutex m_mutex;
    qint64 m_held = 0;
    QHash<QString, qint64> m_byAddress;
};

// One holder's charge against the budget: whatever it still holds is given back when it ends.
// Used by one thread at a time.
class HeldBytes {
public:
    HeldBytes(std::shared_ptr<MemoryBudget> budget, QString address) : m_budget(std::move(budget)), m_address(std::move(address)) {}
    ~HeldBytes() { set(0); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    MemoryBudget::Take grow(qint64 bytes);
    // The charge becomes `bytes`, whatever the budgets hold.
    void set(qint64 bytes);
    qint64 bytes() const { return m_bytes; }
    const QString& address() const { return m_address; }
    const MemoryBudget& budget() const { return *m_budget; }

private:
    std::shared_ptr<MemoryBudget> m_budget;
    QString m_address;
    qint64 m_bytes = 0;
};
