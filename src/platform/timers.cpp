#include "platform/timers.h"

#include <QTimer>

#include <algorithm>

namespace timerchain {

// A delay longer than one step: the steps armed one after the other, the current one owned here.
struct TimerChain {
    std::unique_ptr<TimerHandle> current;
};

class ChainHandle final : public TimerHandle {
public:
    explicit ChainHandle(std::shared_ptr<TimerChain> chain) : m_chain(std::move(chain)) {}
    ~ChainHandle() override { m_chain->current.reset(); }

private:
    std::shared_ptr<TimerChain> m_chain;
};

}  // namespace timerchain

using timerchain::ChainHandle;
using timerchain::TimerChain;

// Arms the next step of a chain; its expiry arms the one after, or runs the action at the end.
class TimerChainer {
public:
    static void armNext(Timers& timers, const std::shared_ptr<TimerChain>& chain, std::chrono::milliseconds remaining,
                        std::function<void()> action) {
        const std::chrono::milliseconds step = std::min(remaining, Timers::kLongestStep);
        std::weak_ptr<TimerChain> weak = chain;
        chain->current = timers.armOnce(step, [&timers, weak, rest = remaining - step, action = std::move(action)]() mutable {
            if (rest.count() <= 0) {
                action();
                return;
            }
            // Replacing the step that fires is allowed from inside its own action.
            if (const std::shared_ptr<TimerChain> alive = weak.lock()) armNext(timers, alive, rest, std::move(action));
        });
    }
};

std::unique_ptr<TimerHandle> Timers::singleShot(std::chrono::milliseconds delay, std::function<void()> action) {
    delay = std::max(delay, std::chrono::milliseconds(0));
    if (delay <= kLongestStep) return armOnce(delay, std::move(action));
    auto chain = std::make_shared<TimerChain>();
    TimerChainer::armNext(*this, chain, delay, std::move(action));
    return std::make_unique<ChainHandle>(std::move(chain));
}

namespace {

class QtTimerHandle final : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, std::function<void()> action) : m_timer(new QTimer) {
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(action));
        m_timer->start(delay);
    }
    // The action may destroy its own handle; deleting the timer later keeps the running slot alive.
    ~QtTimerHandle() override {
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QTimer* m_timer;
};

class SystemTimers final : public Timers {
protected:
    std::unique_ptr<TimerHandle> armOnce(std::chrono::milliseconds delay, std::function<void()> action) override {
        return std::make_unique<QtTimerHandle>(delay, std::move(action));
    }
};

}  // namespace

Timers& Timers::system() {
    static SystemTimers timers;
    return timers;
}
