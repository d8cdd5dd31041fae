#pragma once
// One-shot timers on a fake time line: advance() fires what falls due, in order, at its own time.

#include "platform/timers.h"

#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <vector>

class FakeClock;

class FakeTimers final : public Timers {
public:
    // The clock, when given, moves along with the timers.
    explicit FakeTimers(FakeClock* clock = nullptr) : m_clock(clock) {}


    // Moves time forward by `by`, running every timer that falls due on the way.
    void advance(std::chrono::milliseconds by);
    // Timers armed and not yet fired or cancelled.
    int armed() const;
    // Milliseconds until the next armed timer fires, or -1.
    qint64 nextDueIn() const;
    qint64 nowMs() const { return m_now; }
    // The longest delay one timer was armed with.
    qint64 longestArmedMs() const { return m_longest; }

protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds delay, std::function<void()> action) override;

private:
    struct Entry {
        qint64 due = 0;
        std::uint64_t order = 0;
        std::function<void()> action;
        bool cancelled = false;
    };
    class Handle;

    FakeClock* m_clock;
    qint64 m_now = 0;
    qint64 m_longest = 0;
    std::uint64_t m_order = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};
