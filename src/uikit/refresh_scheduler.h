#pragma once
// "Mark dirty, refresh once": any number of schedule() calls in one event-loop turn lead to one
// queued run of the refresh, after the code that asked for it has finished.

#include <QObject>

#include <functional>

class RefreshScheduler final : public QObject {
    Q_OBJECT

public:
    RefreshScheduler(QObject* owner, std::function<void()> refresh);

    void schedule();
    bool isPending() const { return m_pending; }
    // Runs a pending refresh now (tests, and before a screenshot).
    void flush();

private:
    void run();

    std::function<void()> m_refresh;
    bool m_pending = false;
};
