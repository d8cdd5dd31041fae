#pragma once
// One-shot timers behind a seam, so debounce and removal delays run on a fake clock in tests.

#include <chrono>
#include <functional>
#include <memory>

// Owning a handle keeps the timer armed; destroying it cancels the timer. A handle may be
// destroyed from inside its own action.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

class Timers {
public:
    virtual ~Timers() = default;
    // Runs `action` once on the calling thread's event loop after `delay`, unless the handle is
    // destroyed first.
    virtual std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> action) = 0;

    // Qt timers on the event loop of the thread that arms them.
    static Timers& system();
};
