/*
 * Runs one-shot timers on a time line that moves only when advance() is called. armOnce() puts an
 * entry in the list and returns a handle with a weak reference to it; destroying the handle marks
 * the entry cancelled, and advance() drops marked entries before it picks the next one.
 */
#include "fake_timers.h"

#include "fakes.h"

#include <algorithm>

class FakeTimers::Handle final : public TimerHandle {
public:
    explicit Handle(std::weak_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    ~Handle() override {
        if (auto entry = m_entry.lock()) entry->cancelled = true;
    }

private:
    std::weak_ptr<Entry> m_entry;
};

std::unique_ptr<TimerHandle> FakeTimers::armOnce(std::chrono::milliseconds delay, std::function<void()> action) {
    m_longest = std::max(m_longest, qint64(delay.count()));
    auto entry = std::make_shared<Entry>(Entry{m_now + delay.count(), m_order++, std::move(action)});
    m_entries.push_back(entry);
    return std::make_unique<Handle>(entry);
}

void FakeTimers::advance(std::chrono::milliseconds by) {
    const qint64 target = m_now + by.count();
    for (;;) {
        // Repeated on each pass, because an action may cancel or arm timers; one it arms that
        // falls due by target still fires in this call.
        std::erase_if(m_entries, [](const auto& e) { return e->cancelled; });
        auto next = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->order < b->order;
        });
        if (next == m_entries.end() || (*next)->due > target) break;
        const std::shared_ptr<Entry> entry = *next;  // kept alive while its action runs
        m_entries.erase(next);
        // The clock counts microseconds and moves before the action runs, so the action reads its
        // own due time: from 100 to 250 ms adds 150000.
        if (m_clock) m_clock->advance((entry->due - m_now) * 1000);
        m_now = entry->due;
        entry->cancelled = true;
        entry->action();
    }
    if (m_clock) m_clock->advance((target - m_now) * 1000);
    m_now = target;
}

int FakeTimers::armed() const {
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return !e->cancelled; }));
}

qint64 FakeTimers::nextDueIn() const {
    qint64 best = -1;
    for (const auto& e : m_entries)
        if (!e->cancelled && (best < 0 || e->due - m_now < best)) best = e->due - m_now;
    return best;
}
