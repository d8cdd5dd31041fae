#pragma once
// One-shot timers behind a seam, so debounce and removal delays run on a fake clock in tests.

#include <chrono>
#include <functional>
#include <limits>
#include <memory>

// Owning a handle keeps the timer armed; destroying it cancels the timer. A handle may be
// destroyed from inside its own action.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

class Timers {
public:
    // The longest delay one underlying timer is armed with: Qt's timers count milliseconds in an
    // int. Longer delays are waited out in steps of at most this length.
    static constexpr std::chrono::milliseconds kLongestStep{std::numeric_limits<int>::max()};

    virtual ~Timers() = default;
    // Runs `action` once on the calling thread's event loop after `delay` (any length; a negative
    // one counts as 0), unless the handle is destroyed first.
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> action);

    // Qt timers on the event loop of the thread that arms them.
    static Timers& system();

protected:
    friend class TimerChainer;
    // Arms one underlying timer; `delay` is between 0 and kLongestStep.
    virtual std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};
