#include "platform/timers.h"

#include <QTimer>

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
public:
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, std::function<void()> action) override {
        return std::make_unique<QtTimerHandle>(delay, std::move(action));
    }
};

}  // namespace

Timers& Timers::system() {
    static SystemTimers timers;
    return timers;
}
